#pragma once
// A test suite over one VOD served on 127.0.0.1 (a ServedVod of 20 s, made once for the suite)
// with a tools folder of its own for each test.

#include "support/cut_media.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

namespace kavre::test {

class ServedVodSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vod_ = new ServedVod(20); }
    static void TearDownTestSuite()
    {
        delete vod_;
        vod_ = nullptr;
    }
    // A fixture that adds its own set-up calls this first and stops on HasFatalFailure().
    void SetUp() override
    {
        ASSERT_TRUE(vod_->ready());
        ASSERT_TRUE(make_tools_folder(tools_.path()));
    }

    static inline ServedVod* vod_ = nullptr;
    TempDir tools_;
};

} // namespace kavre::test
