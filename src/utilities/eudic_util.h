#pragma once
// The Eudic vocabulary books: the open API of the Eudic dictionary (books, the words in them,
// word notes, word look-ups) and a local copy of everything fetched, kept in four JSON files
// under knowledge_files/textfile. No user interface; every network call blocks, so the
// operations belong on worker threads. Several workers may share one account: the caches and
// their files sit behind one mutex, and network calls are made outside it.
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/eudic_books.h"
#include "platform/json_file.h"

namespace lumora::eudic {

// File form of the records: their fields under their own names, in field order.
json to_json(const Category& c);
json to_json(const StudyWord& w);
json to_json(const WordNote& n);
json to_json(const WordDetail& d);
// Records read back from a file; fields that are missing or of the wrong kind take defaults.
Category category_from_json(const json& j);
StudyWord word_from_json(const json& j);
WordNote note_from_json(const json& j);
WordDetail detail_from_json(const json& j);

// ---- the service's answers (outside input: no JSON value makes these throw) ----

// One page of a paged list: its items, and "total" (0 when missing or not a number).
template <typename T>
struct Page {
    std::vector<T> items;
    long long total = 0;
};

// Each parser gives nullopt for an answer it cannot read (not an object, or a "data" member
// of the wrong kind); list items that are not objects are skipped.
// The books of a "list books" answer; a book without "language" takes `language`.
std::optional<std::vector<Category>> parse_categories(const json& answer, const std::string& language);
std::optional<Page<StudyWord>> parse_words_page(const json& answer, const std::string& category_id,
                                                const std::string& language);
std::optional<Page<WordNote>> parse_notes_page(const json& answer, const std::string& language);
// The note of a "note of a word" answer: nullopt inside when its "data" is empty or missing.
std::optional<std::optional<WordNote>> parse_note(const json& answer, const std::string& word);
// The detail of a look-up answer: its "data" object, or the answer itself without one.
// nullopt when neither is an object.
std::optional<WordDetail> parse_word_detail(const json& answer, const std::string& word,
                                            const std::string& language);

// ---- the account ----

class EudicAccount : public EudicBooks {
  public:
    struct Options {
        std::string api_base;  // scheme, host and port of the open API, no trailing slash
        QString data_dir;      // where the four cache files live
        long connect_timeout_s = 10;
        long total_timeout_s = 30;
    };
    // The open API's host: the setting EUDIC_API_BASE, else the Eudic service itself.
    static std::string default_api_base();
    // Options from the settings: the host above, knowledge_files/textfile, the time-outs.
    static Options default_options();

    // Reads coreball/.env (without overriding) and EUDIC_AUTHORIZATION, then uses `options`.
    EudicAccount();
    explicit EudicAccount(Options options);
    EudicAccount(const EudicAccount&) = delete;
    EudicAccount& operator=(const EudicAccount&) = delete;

    // The operations of EudicBooks (api/eudic_books.h), with their defaults for direct callers.
    bool init_from_saved() override;
    bool is_logged_in() const override { return _logged_in; }
    std::vector<Category> categories() const override;
    std::vector<StudyWord> words() const override;
    std::vector<WordNote> notes() const override;
    std::vector<WordDetail> word_details() const override;
    std::optional<WordDetail> cached_detail(const std::string& key) const override;
    std::vector<Category> fetch_categories(const std::string& language = "en",
                                           std::string* error = nullptr) override;
    std::optional<Category> create_category(const std::string& name, const std::string& language = "en",
                                            std::string* error = nullptr) override;
    bool update_category(const std::string& category_id, const std::string& new_name,
                         const std::string& language = "en", std::string* error = nullptr) override;
    bool delete_category(const std::string& category_id, const std::string& language = "en",
                         std::string* error = nullptr) override;
    std::vector<StudyWord> fetch_words_by_category(const std::string& category_id,
                                                   const std::string& language = "en", int page_size = 50,
                                                   std::string* error = nullptr) override;
    std::vector<std::pair<std::string, std::vector<StudyWord>>> fetch_all_words(
        const std::string& language = "en", std::string* error = nullptr) override;
    bool add_word_to_category(const std::string& category_id, const std::vector<std::string>& words,
                              const std::string& language = "en", std::string* error = nullptr) override;
    bool delete_word_from_category(const std::string& category_id, const std::vector<std::string>& words,
                                   const std::string& language = "en", std::string* error = nullptr) override;
    std::vector<WordNote> fetch_all_notes(const std::string& language = "en", int page_size = 100,
                                          std::string* error = nullptr) override;
    std::optional<WordNote> get_note_by_word(const std::string& word, std::string* error = nullptr) override;
    bool add_note(const std::string& word, const std::string& note_content,
                  const std::string& language = "en", std::string* error = nullptr) override;
    bool delete_note(const std::string& word, const std::string& language = "en",
                     std::string* error = nullptr) override;
    std::optional<WordDetail> fetch_word_detail(const std::string& word, const std::string& language = "en",
                                                bool use_cache = true, std::string* error = nullptr) override;

    // A paging loop ends after this many pages even when the service keeps answering.
    static constexpr int kMaxPages = 2000;

  private:
    // The answer's body, or a thrown std::runtime_error naming the failure (free of secrets).
    std::string request(const std::string& method, const std::string& path_and_query,
                        const json* body = nullptr) const;
    json request_json(const std::string& method, const std::string& path_and_query) const;
    // Both need the lock held.
    void save_locked();
    void load_locked();
    void put_detail_locked(const std::string& key, WordDetail detail);

    Options _options;
    bool _logged_in = false;
    std::string _authorization;

    mutable std::mutex _mutex;
    bool _loaded = false;
    std::vector<Category> _categories;
    std::vector<StudyWord> _words;
    std::vector<WordNote> _notes;
    std::vector<WordDetail> _details;
    std::unordered_map<std::string, std::size_t> _detail_index;
};

}  // namespace lumora::eudic
