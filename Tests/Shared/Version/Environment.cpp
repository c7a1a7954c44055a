/*
 * Registers a global environment whose SetUp calls PointFoldersIntoRoot before the tests run.
 */
#include "VersionTestUtil.h"

namespace {

class FoldersEnvironment : public testing::Environment {
public:
    void SetUp() override { VersionTest::PointFoldersIntoRoot(); }
};

[[maybe_unused]] testing::Environment* const s_env = testing::AddGlobalTestEnvironment(new FoldersEnvironment);

} // namespace
