#include "app/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kavre {

std::string new_uuid()
{
    // One generator per thread: it is not thread-safe and seeding it is not free.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

} // namespace kavre
