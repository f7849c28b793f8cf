// A second copy asks the running one to show itself over the local channel.
#include "app/instance_channel.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <atomic>
#include <thread>

#include "support/test_support.h"

using lumora::app::InstanceChannel;
using lumora::test::spin_until;

TEST(InstanceChannel, TheRunningCopyIsAskedToShowItselfAndAnswers) {
    const QString name = InstanceChannel::name_for(lumora::test::temp_root() + "/a");
    EXPECT_NE(name, InstanceChannel::name_for(lumora::test::temp_root() + "/b"));
    EXPECT_EQ(name, InstanceChannel::name_for(lumora::test::temp_root() + "/a/"));

    // Nobody listens yet: the second copy falls back to its notice.
    InstanceChannel second(name);
    EXPECT_FALSE(second.ask_running_to_show(300));

    InstanceChannel running(name);
    ASSERT_TRUE(running.listen());
    int shown = 0;
    QObject::connect(&running, &InstanceChannel::show_requested, [&] { ++shown; });
    // The asking copy blocks; the running one answers from its event loop.
    std::atomic<int> answered{-1};
    std::thread asker([&] { answered = second.ask_running_to_show(3000) ? 1 : 0; });
    ASSERT_TRUE(spin_until([&] { return answered >= 0; }));
    asker.join();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(shown, 1);

    // Anything but the one request is dropped without a word.
    std::atomic<int> junk_answer{-1};
    std::thread junk([&] {
        QLocalSocket s;
        s.connectToServer(name);
        s.waitForConnected(1000);
        s.write(QByteArray(100, 'x') + "\n");
        s.waitForBytesWritten(1000);
        s.waitForReadyRead(500);
        junk_answer = int(s.readAll().size());
    });
    ASSERT_TRUE(spin_until([&] { return junk_answer >= 0; }));
    junk.join();
    EXPECT_EQ(junk_answer, 0);
    EXPECT_EQ(shown, 1);
}
