#pragma once
// The Eudic open API on the loopback interface: vocabulary books, the words in them, notes and
// word look-ups, kept in memory and changed by the calls as the service changes them. Every
// request is recorded with its method, path, raw query, headers and body; requests can be
// made to fail, and held until released.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace lumora::fakes {

class FakeEudic {
  public:
    using json = nlohmann::ordered_json;

    FakeEudic();
    ~FakeEudic();
    FakeEudic(const FakeEudic&) = delete;
    FakeEudic& operator=(const FakeEudic&) = delete;

    std::string base_url() const;  // http://127.0.0.1:PORT

    struct Word {
        Word(std::string w, int s = 0, std::string ctx = std::string(),
             std::string added = "2024-01-02 03:04:05")
            : word(std::move(w)), star(s), context(std::move(ctx)), add_time(std::move(added)) {}
        std::string word;
        int star;
        std::string context;  // empty: the answer carries null
        std::string add_time;
    };
    void add_book(const std::string& id, const std::string& name);
    void add_words(const std::string& book_id, const std::vector<Word>& words);
    void set_note(const std::string& word, const std::string& note);
    // The "data" of a look-up of `word`; without one a look-up of a word in no book is 404.
    void set_detail(const std::string& word, json data);
    // Look-ups answer the detail object itself instead of {"data": ...}.
    bool detail_without_data = false;

    std::vector<std::string> book_names() const;
    std::vector<std::string> words_of(const std::string& book_id) const;
    std::map<std::string, std::string> notes() const;

    // The next request whose method and path match (and whose raw query contains
    // `query_part`) answers `status` with `body`, after `skip` matching requests went through.
    void fail(const std::string& method, const std::string& path, int status,
              const std::string& query_part = "", int skip = 0,
              const std::string& body = "{\"message\":\"failed\"}");
    // Requests wait until release() (or the fake's end) before they are answered.
    void hold();
    void release();

    struct Request {
        std::string method, path, query, body;
        std::map<std::string, std::string> headers;
    };
    std::vector<Request> requests() const;
    void clear_requests();

  private:
    struct Book {
        std::string id, name;
        std::vector<Word> words;
    };
    struct Failure {
        std::string method, path, query_part, body;
        int status;
        int skip;
    };
    // Needs the lock.
    Book* book_locked(const std::string& id);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool stopping_ = false;
    int next_id_ = 1000;
    std::vector<Book> books_;
    std::vector<std::pair<std::string, std::string>> notes_;
    std::map<std::string, json> details_;
    std::vector<Failure> failures_;
    std::vector<Request> requests_;
};

}  // namespace lumora::fakes
