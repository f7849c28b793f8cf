/*
 * Tests the conversation drawer against a real ConversationStore seeded with two conversations
 * under a frozen clock. The tests cover list order and pinning, the contents of a row, search hits
 * with highlighted snippets, and rename, delete and export flows whose prompts a ScriptedResponder
 * answers. SetUp fixes the time so row times are exact, and moves it on one minute between the two
 * conversations so that "code" is the newer one. Every test starts with the drawer already opened
 * over a rect inside host. Choosing a row emits conversation_chosen with a conversation id and a
 * message index, then hides the drawer.
 */
#include "funcUI/conversation_drawer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>

#include "funcUI/scripted_responder.h"
#include "layer4ai/conversation_store.h"
#include "platform/clock.h"
#include "support/test_support.h"

using lumora::ai::ConversationStore;
using lumora::ui::ConversationDrawer;
namespace clk = lumora::clock;

namespace {

// Only role and text are set; every other field of NewMessage keeps its default.
lumora::api::NewMessage msg(const std::string& role, const std::string& text) {
    lumora::api::NewMessage m;
    m.role = role;
    m.text = text;
    return m;
}

struct DrawerTest : ::testing::Test {
    void SetUp() override {
        // Frozen at 10:00, so the first test can expect the row time label to read exactly
        // "10:00".
        clk::freeze(QDateTime(QDate(2026, 3, 2), QTime(10, 0)));
        store = std::make_shared<ConversationStore>();
        // Appending with conversation 0 yields a result whose conversation id is kept and then
        // used for the reply and in the expectations.
        weather = store->append(0, msg("user", "今天天气怎么样")).conversation;
        store->append(weather, msg("assistant", "晴，适合出门散步。"));
        // One minute later, so code sorts before weather whenever neither is pinned.
        clk::advance_ms(60000);
        code = store->append(0, msg("user", "Python 列表推导式")).conversation;
        store->append(code, msg("assistant", "[x for x in xs]"));
        // The drawer is parented to host but owned by the unique_ptr. Because drawer is declared
        // after host, it is destroyed first, and host never deletes it a second time.
        drawer = std::make_unique<ConversationDrawer>(store, nullptr, &host);
        host.resize(496, 600);
        // A 496x500 rect starting at y=50 inside the 496x600 host; the first test checks that the
        // drawer is visible after this.
        drawer->open_over(QRect(0, 50, 496, 500));
    }
    void TearDown() override { clk::unfreeze(); }

    QWidget host;
    std::shared_ptr<ConversationStore> store;
    std::int64_t weather = 0, code = 0;
    std::unique_ptr<ConversationDrawer> drawer;
    // Answers the drawer's prompts from the queued texts and answers, or through on_dialog, and
    // records each prompt in last() as kind|title|text.
    lumora::test::ScriptedResponder responder;
};

}  // namespace

TEST_F(DrawerTest, ListsNewestFirstAndPinnedOnTop) {
    EXPECT_FALSE(drawer->isHidden());
    // Newest first, because code was created one minute after weather.
    EXPECT_EQ(drawer->shown_conversations(), (std::vector<std::int64_t>{code, weather}));
    // Pinning lifts weather above the newer code.
    drawer->pin(weather, true);
    EXPECT_EQ(drawer->shown_conversations(), (std::vector<std::int64_t>{weather, code}));
    // The row shows the title, the time and the last message.
    QWidget* row = drawer->list()->itemWidget(drawer->list()->item(0));
    QStringList texts;
    for (auto* l : row->findChildren<QLabel*>()) texts << l->text();
    // The pinned row's title carries a pin prefix; on failure, the labels joined by '|' are
    // printed.
    EXPECT_TRUE(texts.contains("📌 今天天气怎么样")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("10:00"));
    // The preview is the last message of the conversation, here the assistant's reply.
    EXPECT_TRUE(texts.contains("晴，适合出门散步。"));

    QSignalSpy chosen(drawer.get(), &ConversationDrawer::conversation_chosen);
    // Emits the list's itemClicked signal directly, just as a click would.
    drawer->list()->itemClicked(drawer->list()->item(1));
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toLongLong(), code);
    // A row chosen from the plain list carries message index -1.
    EXPECT_EQ(chosen[0][1].toInt(), -1);
    EXPECT_TRUE(drawer->isHidden());
}

TEST_F(DrawerTest, SearchShowsMarkedSnippetsAndOpensAtTheMessage) {
    drawer->search_box()->setText("散步");
    // searching() is already true once the text is set, before search_now runs the query.
    EXPECT_TRUE(drawer->searching());
    drawer->search_now();
    ASSERT_EQ(drawer->shown_hits().size(), 1u);
    const auto& hit = drawer->shown_hits()[0];
    EXPECT_EQ(ConversationDrawer::marked_snippet(hit),
              "晴，适合出门<span style=\"background-color:#6b5b2e; color:#f9e2af;\">散步</span>。");
    QSignalSpy chosen(drawer.get(), &ConversationDrawer::conversation_chosen);
    drawer->list()->itemClicked(drawer->list()->item(0));
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toLongLong(), weather);
    // A hit opens at its message: index 1 is the reply, the second message of weather.
    EXPECT_EQ(chosen[0][1].toInt(), 1);

    // Text from a message is never markup.
    store->append(code, msg("user", "<b>粗体</b> & 散步"));
    drawer->search_box()->setText("散步");
    drawer->search_now();
    // The new message is in code, which is newer, so its hit comes first.
    ASSERT_EQ(drawer->shown_hits().size(), 2u);
    EXPECT_TRUE(ConversationDrawer::marked_snippet(drawer->shown_hits()[0])
                    .startsWith("&lt;b&gt;粗体&lt;/b&gt; &amp; "));

    drawer->search_box()->setText("没有这句话");
    drawer->search_now();
    EXPECT_TRUE(drawer->shown_hits().empty());
    // With no hits, the empty label is shown.
    EXPECT_FALSE(drawer->empty_label()->isHidden());
}

TEST_F(DrawerTest, RenameDeleteAndExportAskFirst) {
    // The rename prompt is answered with this title.
    responder.texts.push_back(QString("天气闲聊"));
    drawer->rename(weather);
    EXPECT_EQ(store->conversation(weather)->title, "天气闲聊");

    // The first delete is declined: the conversation stays, and the prompt names it by its new
    // title.
    responder.answers.push_back(false);
    drawer->remove(weather);
    EXPECT_TRUE(store->conversation(weather));
    EXPECT_TRUE(responder.last().startsWith("yesno|删除对话|确定要删除对话“天气闲聊”吗？"));
    // The spy is made after the declined delete, so it counts only the confirmed removal.
    QSignalSpy removed(drawer.get(), &ConversationDrawer::conversation_removed);
    responder.answers.push_back(true);
    drawer->remove(weather);
    EXPECT_FALSE(store->conversation(weather));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(drawer->shown_conversations(), (std::vector<std::int64_t>{code}));

    // No extension is given here; the export writes to target plus ".md", as the read below
    // expects.
    const QString target = QDir(lumora::test::temp_root()).filePath("导出");
    // The export prompt must be a QFileDialog with this title; the callback selects the target and
    // accepts.
    responder.on_dialog = [&](QDialog* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        EXPECT_TRUE(fd);
        EXPECT_EQ(d->windowTitle(), "导出对话");
        fd->selectFile(target);
        return int(QDialog::Accepted);
    };
    drawer->export_markdown(code);
    // The file holds exactly the store's own markdown export of the conversation.
    EXPECT_EQ(lumora::test::read_file(target + ".md").toStdString(), store->export_markdown(code));
    EXPECT_TRUE(responder.last().startsWith("info|导出完成"));
}
