/*
 * Checks which local files the page may be served: the address is decoded to a path, the settings
 * give the allowed root folders, and FileScope resolves a path and accepts it only inside a root.
 * Each stage is tested alone, the last one on real files and links.
 */
#include "app/file_scope.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(FileAddress, DecodesOnlyLocalAbsoluteAddresses)
{
    struct Case {
        std::string_view address;
        std::optional<std::string> path;
    };
    // An empty host and localhost both mean this machine; any other host is refused. The query is
    // dropped, and escapes are decoded as UTF-8 bytes, so %E2%9C%93 becomes one check mark. A
    // cut-off escape or an encoded zero byte refuses the whole address.
    const Case kCases[] = {
        {"kavre-file:///home/me/a.jpg", "/home/me/a.jpg"},
        {"kavre-file://localhost/home/me/a.jpg", "/home/me/a.jpg"},
        {"kavre-file:///home/me/Late%20show%20%E2%9C%93.jpg?x=1", "/home/me/Late show \u2713.jpg"},
        {"kavre-file://evil.example/etc/passwd", std::nullopt},
        {"kavre-file:///a%2", std::nullopt},
        {"kavre-file:///a%00b", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"kavre-file://", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        auto p = file_address_path(c.address);
        ASSERT_EQ(p.has_value(), c.path.has_value());
        if (p) {
            EXPECT_EQ(p->native(), *c.path);
        }
    }
}

TEST(FileScope, RootsAreTheSaveFolderThenOtherLibraryFolders)
{
    Settings s = settings_default();
    s.save_folder = "/v/Kavre";
    // A trailing slash or a "." part doesn't make another folder, so four entries add only /old
    // and /other to the save folder.
    s.library_folders = {"/v/Kavre/", "/old", "/old/./", "/other"};
    EXPECT_EQ(file_access_roots(s), (std::vector<fs::path>{"/v/Kavre", "/old", "/other"}));
}

TEST(FileScope, ServesOnlyRegularFilesUnderARootAfterResolvingLinks)
{
    test::TempDir dir;
    test::write_text(dir / "lib/show/thumb.jpg", "jpg");
    test::write_text(dir / "secret.txt", "no");
    // One link lies inside the root and leads out, the other lies outside and leads in: where the
    // file really is decides, so the first is refused and the second served.
    fs::create_symlink(dir / "secret.txt", dir / "lib/escape.jpg");
    fs::create_symlink(dir / "lib", dir / "alias");

    FileScope scope;
    scope.set_roots({dir / "lib"});
    auto real = scope.resolve(dir / "lib/show/thumb.jpg");
    ASSERT_TRUE(real) << real.error().full_text();
    EXPECT_EQ(*real, fs::canonical(dir / "lib/show/thumb.jpg"));
    EXPECT_TRUE(scope.resolve(dir / "alias/show/../show/thumb.jpg"));

    EXPECT_FALSE(scope.resolve(dir / "secret.txt"));
    EXPECT_FALSE(scope.resolve(dir / "lib/escape.jpg"));
    EXPECT_FALSE(scope.resolve(dir / "lib/../secret.txt"));
    EXPECT_FALSE(scope.resolve(dir / "lib/show"));
    EXPECT_FALSE(scope.resolve(dir / "lib/missing.jpg"));
    EXPECT_FALSE(scope.resolve("lib/show/thumb.jpg"));

    // set_roots replaces the earlier roots, so a file served a moment ago is refused at once.
    scope.set_roots({dir / "elsewhere"}); // the folder was forgotten
    EXPECT_FALSE(scope.resolve(dir / "lib/show/thumb.jpg"));
}

TEST(FileScope, APrefixOfARootIsNotInsideIt)
{
    test::TempDir dir;
    // "lib2" begins with the root's text "lib" but is a different folder, so comparing paths as
    // plain strings would wrongly let it in.
    test::write_text(dir / "lib2/a.jpg", "x");
    fs::create_directories(dir / "lib");
    FileScope scope;
    scope.set_roots({dir / "lib"});
    EXPECT_FALSE(scope.resolve(dir / "lib2/a.jpg"));
}

} // namespace
} // namespace kavre
