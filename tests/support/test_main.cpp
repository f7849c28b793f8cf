// Shared test entry: a QApplication on the offscreen platform (a QCoreApplication for the
// folders without widgets), and for every test a fresh temporary application directory
// (LUMORA_HOME) and config folder (XDG_CONFIG_HOME).
#include <gtest/gtest.h>

#ifdef LUMORA_TEST_CORE_APPLICATION
#include <QCoreApplication>
#else
#include <QApplication>
#endif
#include <QTemporaryDir>
#include <clocale>
#include <cstdlib>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/logging.h"
#include "support/test_support.h"

namespace {

// The running test's temporary root. It is replaced when each test starts and deleted when it
// ends, which removes everything the test wrote.
std::unique_ptr<QTemporaryDir> g_dir;

// Gives each test its own home and config folders and resets process-wide state an earlier test
// may have changed: the frozen clock and both file-write hooks.
class FreshHome : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        g_dir = std::make_unique<QTemporaryDir>();
        const std::string root = g_dir->path().toStdString();
        ::setenv("LUMORA_HOME", (root + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
        // The environment table is reloaded after setenv so code that reads it sees this test's
        // folders.
        lumora::env::reseed_from_process();
        lumora::clock::unfreeze();
        lumora::files::set_write_failure_hook(nullptr);
        lumora::files::set_write_limit_hook(nullptr);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        lumora::files::set_write_failure_hook(nullptr);
        lumora::files::set_write_limit_hook(nullptr);
        lumora::clock::unfreeze();
        // Hooks and clock are reset before the folder is deleted, so nothing a test set carries
        // into the next one.
        g_dir.reset();
    }
};

}  // namespace

namespace lumora::test {
QString home() {
    return QString::fromStdString(env::value("LUMORA_HOME"));
}
// Empty when no test is running.
QString temp_root() {
    return g_dir ? g_dir->path() : QString();
}
}  // namespace lumora::test

// The Qt platform defaults to offscreen unless the caller set one, and it must be in place before
// the application object is created.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen",
             1);
    std::setlocale(LC_ALL, "C.UTF-8");
    ::testing::InitGoogleTest(&argc, argv);
#ifdef LUMORA_TEST_CORE_APPLICATION
    QCoreApplication app(argc, argv);
#else
    QApplication app(argc, argv);
#endif
    lumora::logging::install();
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
    return RUN_ALL_TESTS();
}
