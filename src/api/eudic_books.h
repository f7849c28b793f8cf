#pragma once
// The Eudic vocabulary books as the word-book panel sees them: the records and the account's
// operations. The account itself (utilities/eudic_util.h, over the agent module's HTTP client)
// lives in the agent module; the panel gets one from the agent runtime and calls it only
// through this interface, so the windows module links nothing of the network.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/export.h"

namespace lumora::eudic {

struct Category {
    std::string id;
    std::string name;
    std::string language = "en";
    int word_count = 0;
    std::optional<std::string> create_time;
};

struct StudyWord {
    std::string word;
    std::string category_id;
    std::string language = "en";
    int star = 0;
    std::optional<std::string> context;
    std::optional<std::string> add_time;
};

struct WordNote {
    std::string word;
    std::string note;
    std::string language = "en";
    std::optional<std::string> create_time;
};

struct WordDetail {
    std::string word;
    std::string language = "en";
    int star = 0;
    std::vector<long long> category_ids;
    std::string exp;
    std::optional<std::string> add_time;
    std::optional<std::string> fetch_time;
};

// "{language}:{word}", the key of the detail cache.
inline std::string detail_key(const std::string& language, const std::string& word) {
    return language + ":" + word;
}

// Every network call blocks: the operations belong on worker threads. Several workers may
// share one account.
class LUMORA_API EudicBooks {
  public:
    virtual ~EudicBooks() = default;

    // The first call reads the four local files; every call answers is_logged_in().
    virtual bool init_from_saved() = 0;
    // True whenever EUDIC_AUTHORIZATION was present at construction, even empty.
    virtual bool is_logged_in() const = 0;

    // Copies of the caches, taken under the lock.
    virtual std::vector<Category> categories() const = 0;
    virtual std::vector<StudyWord> words() const = 0;
    virtual std::vector<WordNote> notes() const = 0;
    // The cached details, in insertion order.
    virtual std::vector<WordDetail> word_details() const = 0;
    virtual std::optional<WordDetail> cached_detail(const std::string& key) const = 0;

    // Operations. Failures come back as the empty result named in each comment (never thrown);
    // when `error` is given it receives the cause of a failure (empty on success).

    // The books in the service's order; on failure the cached books.
    virtual std::vector<Category> fetch_categories(const std::string& language = "en",
                                                   std::string* error = nullptr) = 0;
    // The first listed book named `name` after creating it, or nullopt.
    virtual std::optional<Category> create_category(const std::string& name,
                                                    const std::string& language = "en",
                                                    std::string* error = nullptr) = 0;
    virtual bool update_category(const std::string& category_id, const std::string& new_name,
                                 const std::string& language = "en", std::string* error = nullptr) = 0;
    virtual bool delete_category(const std::string& category_id, const std::string& language = "en",
                                 std::string* error = nullptr) = 0;
    // Every page of a book's words; the cache of that book is replaced only when no page failed.
    virtual std::vector<StudyWord> fetch_words_by_category(const std::string& category_id,
                                                           const std::string& language = "en",
                                                           int page_size = 50,
                                                           std::string* error = nullptr) = 0;
    // Book id -> its words, for every book in the service's order.
    virtual std::vector<std::pair<std::string, std::vector<StudyWord>>> fetch_all_words(
        const std::string& language = "en", std::string* error = nullptr) = 0;
    virtual bool add_word_to_category(const std::string& category_id, const std::vector<std::string>& words,
                                      const std::string& language = "en", std::string* error = nullptr) = 0;
    virtual bool delete_word_from_category(const std::string& category_id,
                                           const std::vector<std::string>& words,
                                           const std::string& language = "en",
                                           std::string* error = nullptr) = 0;
    virtual std::vector<WordNote> fetch_all_notes(const std::string& language = "en", int page_size = 100,
                                                  std::string* error = nullptr) = 0;
    // Asks the service; nothing is cached.
    virtual std::optional<WordNote> get_note_by_word(const std::string& word,
                                                     std::string* error = nullptr) = 0;
    virtual bool add_note(const std::string& word, const std::string& note_content,
                          const std::string& language = "en", std::string* error = nullptr) = 0;
    virtual bool delete_note(const std::string& word, const std::string& language = "en",
                             std::string* error = nullptr) = 0;
    // The detail under "{language}:{word}": from the cache when `use_cache` and present, else
    // looked up and cached; on failure the cached one, if any.
    virtual std::optional<WordDetail> fetch_word_detail(const std::string& word,
                                                        const std::string& language = "en",
                                                        bool use_cache = true,
                                                        std::string* error = nullptr) = 0;
};

}  // namespace lumora::eudic
