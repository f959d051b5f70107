#include "app/services/ServicesTestSupport.h"

#include "support/ChildProcess.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace sorvane::testing {

namespace {

class PrivateFoldersEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<TemporaryFolder>();
        ::setenv("XDG_DATA_HOME", privateDataHome().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", privateConfigHome().c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

    static std::filesystem::path base() {
        return instance != nullptr && instance->folder_ ? instance->folder_->path() : "";
    }
    static PrivateFoldersEnvironment* instance;

private:
    std::unique_ptr<TemporaryFolder> folder_;
};

PrivateFoldersEnvironment* PrivateFoldersEnvironment::instance = nullptr;

[[maybe_unused]] const auto* const registered = [] {
    auto* environment = new PrivateFoldersEnvironment;
    PrivateFoldersEnvironment::instance = environment;
    return ::testing::AddGlobalTestEnvironment(environment);
}();

} // namespace

const std::filesystem::path& privateDataHome() {
    static const std::filesystem::path path = PrivateFoldersEnvironment::base() / "data";
    return path;
}

const std::filesystem::path& privateConfigHome() {
    static const std::filesystem::path path = PrivateFoldersEnvironment::base() / "config";
    return path;
}

} // namespace sorvane::testing
