/*
 * Serves an in-memory copy of the Eudic study-list API over loopback HTTP for tests. One handler,
 * registered for GET, POST, PATCH and DELETE on every path, does four things in order: it records
 * the request, blocks while hold() is in effect, tries the queued failures, and then routes on the
 * path after the study-list prefix to read or change books_, notes_ and details_. After its wait,
 * the handler runs entirely under mutex_, the same lock the test-side setters and getters take. So
 * requests are handled one at a time and never interleave with a test's changes. The constructor
 * returns only once the server thread is listening.
 */
#include "fakes/fake_eudic.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace lumora::fakes {

namespace {

// Paths outside this prefix leave `what` empty and end in the 404 at the bottom of the handler.
const std::string kBase = "/api/open/v1/studylist/";

// A missing parameter reads as an empty string rather than throwing.
std::string param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// Falls back both when the parameter is absent and when std::stoi throws on text that is not a
// number or does not fit an int; page=abc gives the fallback.
int int_param(const httplib::Request& req, const char* name, int fallback) {
    try {
        return req.has_param(name) ? std::stoi(req.get_param_value(name)) : fallback;
    } catch (...) {
        return fallback;
    }
}

void answer(httplib::Response& res, int status, const FakeEudic::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

}  // namespace

FakeEudic::FakeEudic() : server_(std::make_unique<httplib::Server>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        // The raw query is kept as sent, so target /x?a=1&b=2 gives query a=1&b=2, and failures
        // match on substrings of it.
        const std::size_t q = req.target.find('?');
        Request seen{req.method,
                     req.path,
                     q == std::string::npos ? std::string() : req.target.substr(q + 1),
                     req.body,
                     {}};
        for (const auto& [k, v] : req.headers) seen.headers[k] = v;
        // The request is recorded before any hold, so a test can see a held request in requests()
        // while it waits.
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(seen);
        // The wait releases mutex_ while blocked, so release() can run. stopping_ also lets
        // waiters through, so the destructor is not left with parked handlers.
        released_.wait(lock, [this] { return !held_ || stopping_; });

        // Only the first failure whose method, path and query substring match is considered for a
        // request.
        for (auto it = failures_.begin(); it != failures_.end(); ++it) {
            if (it->method != req.method || it->path != req.path ||
                seen.query.find(it->query_part) == std::string::npos)
                continue;
            // A failure still counting down lets this request through to normal handling and is
            // not consumed; with skip 2, the third matching request fails.
            if (it->skip > 0) {
                --it->skip;
                break;
            }
            res.status = it->status;
            res.set_content(it->body, "application/json");
            // Each failure answers once and is then removed.
            failures_.erase(it);
            return;
        }

        json body = json::object();
        // Every non-GET call, DELETE included, must carry a JSON object body; anything else is
        // refused with 400 before routing.
        if (req.method != "GET") {
            body = json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) return answer(res, 400, {{"message", "bad body"}});
        }
        const std::string what =
            req.path.rfind(kBase, 0) == 0 ? req.path.substr(kBase.size()) : std::string();
        // Missing or non-string fields read as empty, so a POST without a name creates a book with
        // an empty name.
        const auto str = [&](const char* key) {
            return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
        };

        if (what == "category") {
            if (req.method == "GET") {
                json data = json::array();
                for (const Book& b : books_)
                    data.push_back({{"id", b.id}, {"language", "en"}, {"name", b.name}});
                return answer(res, 200, {{"data", data}, {"message", ""}});
            }
            if (req.method == "POST") {
                // New books get consecutive decimal ids from next_id_, which starts at 1000, so
                // the first two are 1000 and 1001; the answer does not carry the id.
                books_.push_back({std::to_string(next_id_++), str("name"), {}});
                return answer(res, 201, {{"message", "ok"}});
            }
            // PATCH and DELETE name the book by the id in the body.
            Book* b = book_locked(str("id"));
            if (!b) return answer(res, 404, {{"message", "no such book"}});
            if (req.method == "PATCH") {
                b->name = str("name");
            } else {
                // Any method other than GET, POST and PATCH removes the book, at the index
                // recovered from the pointer's distance to the vector's start.
                books_.erase(books_.begin() + (b - books_.data()));
            }
            return answer(res, 200, {{"message", "ok"}});
        }
        if (what == "words") {
            // GET names the book in the query; POST and DELETE name it in the body.
            Book* b = book_locked(req.method == "GET" ? param(req, "category_id") : str("category_id"));
            if (!b) return answer(res, 404, {{"message", "no such book"}});
            if (req.method == "GET") {
                // page counts from 0 and page_size is at least 1, so page 2 with page_size 50
                // lists words 100 to 149; a page past the end gives an empty list while total
                // still counts every word.
                const int page = int_param(req, "page", 0),
                          size = std::max(1, int_param(req, "page_size", 50));
                json data = json::array();
                for (std::size_t i = std::size_t(page) * size;
                     i < b->words.size() && i < std::size_t(page + 1) * size; ++i) {
                    const Word& w = b->words[i];
                    data.push_back({{"word", w.word},
                                    {"exp", "释义"},
                                    {"star", w.star},
                                    {"context_line", w.context.empty() ? json(nullptr) : json(w.context)},
                                    {"add_time", w.add_time}});
                }
                return answer(res, 200, {{"data", data}, {"total", b->words.size()}});
            }
            // POST adds the words not already in the book, and DELETE removes those present;
            // repeats, absent words and non-string entries are ignored, and the answer is ok
            // either way.
            if (!body.contains("words") || !body["words"].is_array())
                return answer(res, 400, {{"message", "no words"}});
            for (const json& w : body["words"]) {
                if (!w.is_string()) continue;
                const std::string word = w.get<std::string>();
                const auto at = std::find_if(b->words.begin(), b->words.end(),
                                             [&](const Word& x) { return x.word == word; });
                if (req.method == "POST" && at == b->words.end()) b->words.push_back(Word(word));
                if (req.method == "DELETE" && at != b->words.end()) b->words.erase(at);
            }
            return answer(res, req.method == "POST" ? 201 : 200, {{"message", "ok"}});
        }
        if (what == "notes") {
            // Notes page like words but default to 100 per page, and every note carries the same
            // fixed add_time.
            const int page = int_param(req, "page", 0), size = std::max(1, int_param(req, "page_size", 100));
            json data = json::array();
            for (std::size_t i = std::size_t(page) * size;
                 i < notes_.size() && i < std::size_t(page + 1) * size; ++i)
                data.push_back(
                    {{"word", notes_[i].first}, {"note", notes_[i].second}, {"add_time", "2024-02-03"}});
            return answer(res, 200, {{"data", data}, {"total", notes_.size()}});
        }
        if (what == "note") {
            // The lookup finds the first note for the word: set_note can store several per word,
            // and POST replaces only the first.
            const std::string word = req.method == "GET" ? param(req, "word") : str("word");
            const auto at =
                std::find_if(notes_.begin(), notes_.end(), [&](const auto& n) { return n.first == word; });
            if (req.method == "GET") {
                // A word without a note is not an error: it answers 200 with data null.
                if (at == notes_.end()) return answer(res, 200, {{"data", nullptr}});
                return answer(
                    res, 200,
                    {{"data", {{"note", at->second}, {"language", "en"}, {"create_time", "2024-02-03"}}}});
            }
            if (req.method == "POST") {
                if (at == notes_.end()) {
                    notes_.emplace_back(word, str("note"));
                } else {
                    at->second = str("note");
                }
                return answer(res, 201, {{"message", "ok"}});
            }
            // Any other method deletes, and only the first matching note.
            if (at == notes_.end()) return answer(res, 404, {{"message", "no note"}});
            notes_.erase(at);
            return answer(res, 200, {{"message", "ok"}});
        }
        if (what == "word" && req.method == "GET") {
            const std::string word = param(req, "word");
            json data;
            // A detail stored through set_detail wins over one built from the books.
            if (details_.count(word)) {
                data = details_[word];
            } else {
                json ids = json::array();
                int star = 0;
                // category_ids lists every book holding the word, as numbers parsed from the book
                // ids; star comes from the last such book.
                for (const Book& b : books_)
                    for (const Word& w : b.words)
                        if (w.word == word) {
                            ids.push_back(std::atoll(b.id.c_str()));
                            star = w.star;
                        }
                if (ids.empty()) return answer(res, 404, {{"message", "not found"}});
                data = {{"word", word},
                        {"star", star},
                        {"category_ids", ids},
                        {"exp", ""},
                        {"add_time", nullptr}};
            }
            return answer(res, 200, detail_without_data ? data : json{{"data", data}});
        }
        answer(res, 404, {{"message", "unknown path"}});
    };
    // The catch-all patterns let unknown paths reach the handler and get its JSON 404.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    // bind_to_any_port picks a free port and returns a negative value when it cannot.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on the loopback interface");
    // The loop below waits for the listener, so base_url() is usable as soon as the constructor
    // returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeEudic::~FakeEudic() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set and waiters woken before stop(), so held requests finish and the server
        // thread can be joined.
        stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeEudic::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// The pointer is into books_ and is valid only until that vector next grows or loses an element.
FakeEudic::Book* FakeEudic::book_locked(const std::string& id) {
    for (Book& b : books_)
        if (b.id == id) return &b;
    return nullptr;
}

void FakeEudic::add_book(const std::string& id, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    books_.push_back({id, name, {}});
}

void FakeEudic::add_words(const std::string& book_id, const std::vector<Word>& words) {
    std::lock_guard<std::mutex> lock(mutex_);
    Book* b = book_locked(book_id);
    // An unknown book id throws std::invalid_argument rather than creating the book.
    if (!b) throw std::invalid_argument("no book " + book_id);
    b->words.insert(b->words.end(), words.begin(), words.end());
}

void FakeEudic::set_note(const std::string& word, const std::string& note) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appends without replacing, so a second note for the same word is stored, but lookups and
    // notes() see the first.
    notes_.emplace_back(word, note);
}

void FakeEudic::set_detail(const std::string& word, json data) {
    std::lock_guard<std::mutex> lock(mutex_);
    details_[word] = std::move(data);
}

std::vector<std::string> FakeEudic::book_names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Book& b : books_) out.push_back(b.name);
    return out;
}

std::vector<std::string> FakeEudic::words_of(const std::string& book_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Book& b : books_)
        if (b.id == book_id)
            for (const Word& w : b.words) out.push_back(w.word);
    return out;
}

std::map<std::string, std::string> FakeEudic::notes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Building the map keeps only the first note of any repeated word.
    return {notes_.begin(), notes_.end()};
}

void FakeEudic::fail(const std::string& method, const std::string& path, int status,
                     const std::string& query_part, int skip, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failures queue in call order, and the earliest matching one is tried first.
    failures_.push_back({method, path, query_part, body, status, skip});
}

void FakeEudic::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only requests that reach the wait after this call are held; ones already past it are
    // answered.
    held_ = true;
}

void FakeEudic::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // held_ is cleared under the lock before the notify, so every parked handler rechecks it
        // and proceeds.
        held_ = false;
    }
    released_.notify_all();
}

std::vector<FakeEudic::Request> FakeEudic::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the test can read it while the server keeps recording.
    return requests_;
}

void FakeEudic::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

}  // namespace lumora::fakes
