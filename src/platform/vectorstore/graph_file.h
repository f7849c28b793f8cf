#pragma once
// The byte format of a collection's saved graph, and the framed, checksummed reading and
// writing it goes through.
//
// "LUMGRAPH", format, byte-order mark, then the header fields (the database's identity and
// change counter, the collection and its creation counter, the graph's shape), the base
// layer of hnswlib's element block as it lies in memory, each element's level and upper
// link lists, the live points (label, element, id, payload text), and a checksum of all of
// it. Written in the machine's own byte order; a file from another order fails its mark.
#include <QFile>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class QIODevice;

namespace lumora::vectorstore::detail {

constexpr char kMagic[8] = {'L', 'U', 'M', 'G', 'R', 'A', 'P', 'H'};
constexpr std::uint32_t kFormat = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr int kMaxGraphLevel = 48;  // hnswlib's levels stay below 20 for any real size

// A fast word-wise checksum against torn and flipped bytes (not against an adversary).
class Checksum {
  public:
    void add(const void* data, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(data);
        std::uint64_t l[4] = {h_, h_ ^ 0x9E3779B97F4A7C15ull, h_ ^ 0xC2B2AE3D27D4EB4Full,
                              h_ ^ 0x165667B19E3779F9ull};
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32)
            for (int j = 0; j < 4; ++j) {
                std::uint64_t w;
                std::memcpy(&w, b + i + 8 * j, 8);
                l[j] = (l[j] ^ w) * kPrime;
                l[j] ^= l[j] >> 29;
            }
        for (; i < n; ++i) l[0] = (l[0] ^ b[i]) * kPrime;
        std::uint64_t h = n * kPrime;
        for (int j = 0; j < 4; ++j) h = ((h ^ l[j]) * kPrime) ^ (h >> 31);
        h_ = h;
    }
    std::uint64_t value() const { return h_; }

  private:
    static constexpr std::uint64_t kPrime = 0x100000001B3ull * 0x9E3779B1ull | 1;
    std::uint64_t h_ = 0xCBF29CE484222325ull;
};

// Throws StoreError when the device does not take the bytes.
class Sink {
  public:
    explicit Sink(QIODevice& out) : out_(out) {}
    void put(const void* data, std::size_t n);
    template <class T>
    void pod(const T& v) {
        put(&v, sizeof v);
    }
    void str(const std::string& s) {
        pod(static_cast<std::uint32_t>(s.size()));
        put(s.data(), s.size());
    }
    // Writes the checksum of everything put.
    void finish();

  private:
    QIODevice& out_;
    Checksum sum_;
};

// The reader never trusts a length: every read is checked against what is left.
class Source {
  public:
    virtual ~Source() = default;
    bool get(void* data, std::size_t n) {
        if (n > remaining() || !raw(data, n)) return false;
        sum_.add(data, n);
        return true;
    }
    template <class T>
    bool pod(T* v) {
        return get(v, sizeof *v);
    }
    bool str(std::string* s) {
        std::uint32_t n = 0;
        if (!pod(&n) || n > remaining()) return false;
        s->resize(n);
        return get(s->data(), n);
    }
    // The stored checksum, which is not part of what it sums.
    bool trailer(std::uint64_t* v) { return sizeof *v <= remaining() && raw(v, sizeof *v); }
    std::uint64_t checksum() const { return sum_.value(); }
    virtual std::size_t remaining() const = 0;

  protected:
    virtual bool raw(void* data, std::size_t n) = 0;

  private:
    Checksum sum_;
};

class MemorySource : public Source {
  public:
    explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
    std::size_t remaining() const override { return bytes_.size() - pos_; }

  protected:
    bool raw(void* data, std::size_t n) override;

  private:
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

// The file in large reads: the element block goes straight to its place, and the many small
// fields after it (a level, a list, a label, an id) come out of one buffer instead of costing
// a call into the file layer each.
class FileSource : public Source {
  public:
    explicit FileSource(const QString& path);
    bool is_open() const { return file_.isOpen(); }
    std::size_t remaining() const override { return size_ - pos_; }

  protected:
    bool raw(void* data, std::size_t n) override;

  private:
    static constexpr std::size_t kBufferBytes = 1u << 20;

    bool read_fully(char* p, std::size_t n);

    QFile file_;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
};

struct GraphHeader {
    std::string instance;
    std::int64_t counter = 0;
    std::int64_t created = 0;
    std::string name;
    std::uint64_t dim = 0, m = 0, element_bytes = 0, links_bytes = 0, links0_bytes = 0;
    std::uint64_t count = 0, live = 0, next_label = 0;
    std::int32_t maxlevel = -1;
    std::uint32_t enterpoint = 0;
};

// The mark, the format and the header fields; false with the reason otherwise.
bool read_header(Source& in, GraphHeader* h, std::string* why);

}  // namespace lumora::vectorstore::detail
