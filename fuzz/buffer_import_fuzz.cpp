// The short-term buffer file as anyone may leave it, taken into the conversation store: the
// import never fails on it, keeps every user and assistant message the reader finds, and
// happens once.
#include <QDir>
#include <QFile>

#include "fuzz_support.h"
#include "layer4ai/buffer_import.h"
#include "layer4ai/conversation_store.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString home = fuzzing::data_home();
    const QString buffer = home + QStringLiteral("/knowledge_files/short_term_buffer.json");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!fuzzing::write_fresh(buffer, data, size)) return 0;
    const auto parsed = jsonfile::parse(bytes);
    const std::size_t expected = parsed ? ai::buffer_file_messages(*parsed).size() : 0;

    ai::ConversationStore store(home + QStringLiteral("/knowledge_files/conversations.db"));
    FUZZ_CHECK(store.import_buffer_file(buffer), "import failed");
    FUZZ_CHECK(store.import_buffer_file(buffer), "second import failed");
    const auto list = store.list();
    FUZZ_CHECK(list.size() == (expected ? 1u : 0u), "one conversation expected");
    if (expected) {
        FUZZ_CHECK(std::size_t(store.messages(list[0].id).size()) == expected, "messages lost");
        FUZZ_CHECK(std::size_t(list[0].message_count) == expected);
    }
    return 0;
}
