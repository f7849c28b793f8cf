// The short-term buffer file as anyone may leave it: loading never throws, and what the
// buffer writes back loads as the same buffer.
#include <QDir>
#include <QFile>

#include "fuzz_support.h"
#include "layer4ai/conversation_buffer.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString home = fuzzing::data_home();
    const QString path = home + QStringLiteral("/knowledge_files/short_term_buffer.json");
    // write_fresh empties the knowledge_files folder before writing, so each run loads only this
    // input; when the file cannot be written, the input is skipped rather than reported.
    if (!fuzzing::write_fresh(path, data, size)) return 0;
    ai::ConversationBuffer first(path);
    (void)first.get_window_messages();
    // This user message is the one the later last_user_time check expects to find after reloading.
    first.add_message("user", "你好");
    first.add_message("assistant", "你好呀");
    first.save();
    // A second buffer on the same path reads back what save() wrote, so comparing it with the
    // first checks the round trip.
    ai::ConversationBuffer second(path);
    FUZZ_CHECK(second.current_messages() == first.current_messages(), "messages changed on the way back");
    FUZZ_CHECK(second.archived_topics() == first.archived_topics(), "topics changed on the way back");
    FUZZ_CHECK(second.topic_id() == first.topic_id());
    FUZZ_CHECK(second.last_user_time() > 0, "the user message just written was not found");
    second.clear();
    // A fresh load after clear() must hold no current messages, so the clearing has to reach the
    // file.
    ai::ConversationBuffer third(path);
    FUZZ_CHECK(third.current_messages().empty());
    // After clearing, the archive stays within MAX_ARCHIVED_TOPICS, unless it is exactly what the
    // first load read from the input, which may already hold more.
    FUZZ_CHECK(third.archived_topics().size() <=
                   static_cast<size_t>(ai::ConversationBuffer::MAX_ARCHIVED_TOPICS) ||
               third.archived_topics() == first.archived_topics());
    return 0;
}
