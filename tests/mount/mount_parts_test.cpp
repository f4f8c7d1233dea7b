// Pieces of the mount step that need no mount.
#include <gtest/gtest.h>

#include "mount/fusermount_search.h"

namespace ryx {
namespace {

TEST(FusermountNameTest, AcceptsOnlyDigitsAfterThePrefix) {
    struct Case {
        const char* name;
        bool accepted;
    };
    const Case kCases[] = {
        {"fusermount", true},   {"fusermount3", true},   {"fusermount10", true},
        {"fusermount-x", false}, {"fusermount3.bak", false}, {"fusermoun", false},
        {"xfusermount", false},  {"", false},             {"Fusermount", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isFusermountName(c.name), c.accepted);
    }
}

}  // namespace
}  // namespace ryx
