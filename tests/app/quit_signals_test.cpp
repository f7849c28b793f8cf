/*
 * Tests QuitSignals, which turns SIGTERM, SIGINT and SIGHUP into its received(int) signal through
 * the event loop. The first test raises each signal, expects all three in order, and checks that
 * the previous SIGTERM handler is back once the object is destroyed. The second test checks that a
 * SIGHUP already set to SIG_IGN stays ignored, while SIGTERM still gets a handler of its own.
 */
#include "app/quit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "support/test_support.h"

using lumora::app::QuitSignals;

TEST(QuitSignals, EachSignalReachesTheEventLoopAndTheOldHandlersComeBack) {
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        QuitSignals quit;
        ASSERT_TRUE(quit.installed());
        std::vector<int> seen;
        QObject::connect(&quit, &QuitSignals::received, [&](int n) { seen.push_back(n); });
        // received arrives through the event loop, so seen is checked only after spin_until, not
        // right after raise.
        for (int n : {SIGTERM, SIGINT, SIGHUP}) ::raise(n);
        ASSERT_TRUE(lumora::test::spin_until([&] { return seen.size() == 3; }));
        EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(QuitSignals, AHangupIgnoredOnPurposeStaysIgnored) {
    // nohup: the program outlives its terminal.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &previous);
    {
        QuitSignals quit;
        struct sigaction now {};
        ::sigaction(SIGHUP, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        ::sigaction(SIGTERM, nullptr, &now);
        EXPECT_NE(now.sa_handler, SIG_IGN);
        // SIGTERM is neither ignored nor default, so QuitSignals installed its own handler for it.
        EXPECT_NE(now.sa_handler, SIG_DFL);
    }
    ::sigaction(SIGHUP, &previous, nullptr);
}
