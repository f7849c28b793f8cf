/*
 * Implements the byte streams behind the graph file and a check that a file can be loaded. Sink
 * writes each piece to a QIODevice and adds it to a running checksum; finish appends that
 * checksum. Source checks every read against the bytes left and sums what it reads, while
 * MemorySource and FileSource only supply the raw bytes. read_header reads the mark, format, byte
 * order and header fields in the order write_graph writes them. probe_graph_file loads in-memory
 * bytes into a throw-away collection and then searches it and inserts into it.
 */
#include "platform/vectorstore/graph_file.h"

#include <algorithm>
#include <cmath>

#include "platform/vectorstore/collection.h"

namespace lumora::vectorstore {

namespace detail {

// A zero-length put skips the device but is still summed; Source::get also sums zero-length reads,
// so an empty string leaves both checksums in the same state.
void Sink::put(const void* data, std::size_t n) {
    if (n && out_.write(static_cast<const char*>(data), static_cast<qint64>(n)) != static_cast<qint64>(n))
        throw StoreError("cannot write the graph file: " + out_.errorString().toStdString());
    sum_.add(data, n);
}

// The checksum goes straight to the device, not through put, so it is not part of its own sum;
// Source::trailer reads it the same way.
void Sink::finish() {
    const std::uint64_t v = sum_.value();
    if (out_.write(reinterpret_cast<const char*>(&v), sizeof v) != sizeof v)
        throw StoreError("cannot write the graph file: " + out_.errorString().toStdString());
}

// No bounds check here: Source::get and Source::trailer both compare n with remaining() before
// calling raw.
bool MemorySource::raw(void* data, std::size_t n) {
    if (n) std::memcpy(data, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
}

// If the open fails, size_ stays 0, so remaining() is 0 and every read fails. Unbuffered because
// raw keeps its own 1 MiB buffer.
FileSource::FileSource(const QString& path) : file_(path) {
    if (file_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        size_ = static_cast<std::size_t>(std::max<qint64>(file_.size(), 0));
}

// Requests are served from the buffer; once it is empty, a request of at least kBufferBytes is
// read straight into the destination. Example: with 100 bytes buffered and a 2 MiB request, those
// 100 bytes are copied, then the rest is read directly. pos_ advances by the whole request only on
// success.
bool FileSource::raw(void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    const std::size_t want = n;
    while (n > 0) {
        if (at_ == buffer_.size()) {
            if (n >= kBufferBytes) {
                if (!read_fully(p, n)) return false;
                break;
            }
            buffer_.resize(kBufferBytes);
            const qint64 got = file_.read(buffer_.data(), static_cast<qint64>(kBufferBytes));
            // End of file or an error: the read fails, and pos_ is left unchanged.
            if (got <= 0) return false;
            buffer_.resize(static_cast<std::size_t>(got));
            at_ = 0;
        }
        const std::size_t take = std::min(n, buffer_.size() - at_);
        std::memcpy(p, buffer_.data() + at_, take);
        at_ += take;
        p += take;
        n -= take;
    }
    pos_ += want;
    return true;
}

// QFile::read may return fewer bytes than asked for, so it loops until n bytes arrive or a read
// returns nothing.
bool FileSource::read_fully(char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const qint64 got = file_.read(p + done, static_cast<qint64>(n - done));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The mark is checked first, so any foreign file is reported as "not a graph file". The fields are
// only read here; read_graph checks their values against the collection.
bool read_header(Source& in, GraphHeader* h, std::string* why) {
    char magic[8];
    std::uint32_t format = 0, order = 0;
    if (!in.get(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
        *why = "not a graph file";
        return false;
    }
    if (!in.pod(&format) || !in.pod(&order) || format != kFormat || order != kByteOrder) {
        *why = "graph file of another format";
        return false;
    }
    const bool ok = in.str(&h->instance) && in.pod(&h->counter) && in.pod(&h->created) && in.str(&h->name) &&
                    in.pod(&h->dim) && in.pod(&h->m) && in.pod(&h->element_bytes) &&
                    in.pod(&h->links_bytes) && in.pod(&h->links0_bytes) && in.pod(&h->count) &&
                    in.pod(&h->live) && in.pod(&h->next_label) && in.pod(&h->maxlevel) &&
                    in.pod(&h->enterpoint);
    if (!ok) *why = "graph file header cut short";
    return ok;
}

}  // namespace detail

using namespace detail;

bool probe_graph_file(const std::string& bytes, bool verify_checksum, std::string* why) {
    std::string reason;
    try {
        MemorySource in(bytes);
        GraphHeader hd;
        if (!read_header(in, &hd, &reason)) {
            if (why) *why = reason;
            return false;
        }
        // Bounds the dimension before anything is allocated from it.
        if (hd.dim == 0 || hd.dim > 4096) {
            if (why) *why = "graph file of another shape";
            return false;
        }
        StoreOptions options;
        options.build_threads = 1;
        VectorStore::Collection c(hd.name, hd.dim, &options);
        if (!c.read_graph(in, hd, verify_checksum, &reason)) {
            if (why) *why = reason;
            return false;
        }
        // A graph that passed must be safe to walk and to grow.
        std::vector<double> q(hd.dim, 1.0 / std::sqrt(double(hd.dim)));
        const auto qf = to_float(q);
        const auto everything = c.compile({});
        (void)c.graph(q, qf, 16, 4, everything);
        (void)c.exact(q, qf, 4, everything);
        const float* v = qf.data();
        // The probe point's vector points into qf, which outlives the apply call.
        std::vector<Staged> one{{"probe", v, json::object()}};
        // apply inserts a fresh label into the loaded graph, so linking new nodes to the read
        // lists is exercised.
        c.apply(one);
        (void)c.graph(q, qf, 16, 4, c.compile(Filter::equals("user_id", "u")));
        return true;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

}  // namespace lumora::vectorstore
