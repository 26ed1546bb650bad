#include <gtest/gtest.h>

#include <cstdio>

// ./test gives every case what it needs, so a skipped case is a broken
// fixture: the run fails instead of passing without having tested.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const int skipped = testing::UnitTest::GetInstance()->skipped_test_count();
    if (skipped > 0) {
        std::fprintf(stderr, "%d skipped test(s): a skip counts as a failure\n", skipped);
        return 1;
    }
    return status;
}
