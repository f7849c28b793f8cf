/*
 * Normalises vectors for the store and keeps, per collection, columns of interned payload values
 * for filtered search. A Column holds one number per internal slot: 0 for no value, kUnread where
 * the cell has not been filled, else the dictionary number of the value's key. payload_written
 * fills all kept columns when an entry is stored, read_cell fills one cell on demand, and compile
 * turns a Filter into tests on columns. apply stores staged points: where the vector is unchanged
 * the slot is kept, and where it changed the old element is replaced.
 */
#include "platform/vectorstore/collection.h"

#include <cmath>
#include <cstring>

#include "platform/vectorstore/payload_values.h"

namespace lumora::vectorstore {

namespace detail {

// {3, 4} in two dimensions has norm 5 and becomes {0.6, 0.8}. The sum is kept in double, so
// squares of large floats do not overflow.
std::vector<double> unit(const std::vector<float>& v, std::size_t dim) {
    if (v.size() != dim)
        throw StoreError("vector has " + std::to_string(v.size()) + " dimensions, the collection " +
                         std::to_string(dim));
    double norm = 0;
    for (float x : v) {
        if (!std::isfinite(x)) throw StoreError("vector holds a value that is not a finite number");
        norm += static_cast<double>(x) * x;
    }
    norm = std::sqrt(norm);
    // A zero vector has no direction; !(norm > 0) also catches NaN.
    if (!(norm > 0) || !std::isfinite(norm)) throw StoreError("vector has zero length");
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
    return out;
}

std::vector<float> to_float(const std::vector<double>& v) {
    return std::vector<float>(v.begin(), v.end());
}

}  // namespace detail

namespace {

using detail::holds;
using detail::lookup;
using detail::Staged;
using detail::value_key;

// Filter fields get a column of interned values; past this many distinct keys a search on a
// new key builds a throw-away column instead of keeping one.
constexpr std::size_t kMaxColumns = 32;

}  // namespace

void VectorStore::Collection::drop_columns() {
    std::lock_guard<std::mutex> l(columns_mutex);
    columns.clear();
    dictionary.clear();
}

std::uint32_t VectorStore::Collection::intern(const json* v) const {
    // An absent field is 0. Numbers start at 1 so they never meet that 0, and a key seen before
    // keeps its first number because emplace does not replace.
    if (!v) return 0;
    const auto [it, fresh] =
        dictionary.emplace(value_key(*v), static_cast<std::uint32_t>(dictionary.size() + 1));
    (void)fresh;
    return it->second;
}

void VectorStore::Collection::payload_written(const Entry& e) {
    std::lock_guard<std::mutex> l(columns_mutex);
    for (auto& [key, column] : columns) {
        // A column made before the collection grew is shorter; its new cells start as kUnread.
        if (column->size() < element_count()) column->resize(element_count(), kUnread);
        (*column)[e.internal] = intern(lookup(e.payload, key));
    }
}

std::uint32_t VectorStore::Collection::read_cell(const std::string& key, Column& column, Internal i) const {
    // A deleted element keeps its slot (and label) in the graph but has no payload.
    const auto it = entries.find(label_of(i));
    std::lock_guard<std::mutex> l(columns_mutex);
    const std::uint32_t v =
        it == entries.end() || it->second.internal != i ? 0 : intern(lookup(it->second.payload, key));
    __atomic_store_n(&column[i], v, __ATOMIC_RELAXED);
    return v;
}

VectorStore::Collection::Compiled VectorStore::Collection::compile(const Filter& filter) const {
    Compiled out;
    out.owner = this;
    std::lock_guard<std::mutex> l(columns_mutex);
    auto add = [&](const Condition& c, bool must) {
        auto it = columns.find(c.key);
        // Up to kMaxColumns keys get a kept column, with every cell kUnread and filled as searches
        // read them.
        if (it == columns.end() && columns.size() < kMaxColumns)
            it = columns.emplace(c.key, std::make_unique<Column>(element_count(), kUnread)).first;
        if (it != columns.end()) {
            // The wanted value gets its number now, since the cells that hold it may not
            // have been read yet; values only searched for are bounded, beyond that the
            // search reads every payload itself.
            const std::string wanted = value_key(c.value);
            auto known = dictionary.find(wanted);
            // The cap grows with the collection: 1000 entries allow 32 × 1000 + 65536 = 97536
            // numbers.
            if (known == dictionary.end() && dictionary.size() < kMaxColumns * entries.size() + 65536)
                known = dictionary.emplace(wanted, static_cast<std::uint32_t>(dictionary.size() + 1)).first;
            if (known != dictionary.end()) {
                out.tests.push_back({it->second.get(), &it->first, known->second, must});
                return;
            }
        }
        // The fallback column is computed now by holds over every entry, 1 for a match. It has no
        // key to read later, and deleted slots stay 0.
        auto column = std::make_unique<Column>(element_count(), 0);
        for (const auto& [label, e] : entries) (*column)[e.internal] = holds(c, e.payload) ? 1 : 0;
        out.tests.push_back({column.get(), nullptr, 1, must});
        out.own.push_back(std::move(column));
    };
    for (const auto& c : filter.must) add(c, true);
    for (const auto& c : filter.must_not) add(c, false);
    return out;
}

std::size_t VectorStore::Collection::apply(std::vector<Staged>& staged) {
    auto& c = *this;
    std::vector<const float*> fresh;
    std::vector<Label> labels;
    for (auto& s : staged) {
        const auto known = c.by_id.find(s.id);
        if (known != c.by_id.end()) {
            auto& e = c.entries.at(known->second);
            // The stored floats are compared byte for byte with the staged ones; only the payload
            // is replaced when they are equal.
            if (std::memcmp(c.data(e.internal), s.vector, c.dim * sizeof(float)) == 0) {
                e.payload = std::move(s.payload);
                c.payload_written(e);
                continue;
            }
            // A changed vector removes the old element; the point then gets a new label and slot
            // below.
            c.remove(known->second);
        }
        // Labels come from a counter that only grows here, so a new entry does not take a removed
        // one's label.
        const Label label = c.next_label++;
        Entry e;
        e.id = s.id;
        e.payload = std::move(s.payload);
        c.by_id[e.id] = label;
        c.entries.emplace(label, std::move(e));
        fresh.push_back(s.vector);
        labels.push_back(label);
    }
    try {
        // add_all returns one internal slot per label, in the same order.
        const auto internals = c.add_all(fresh, labels);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            auto& e = c.entries[labels[i]];
            e.internal = internals[i];
            c.payload_written(e);
        }
        c.compact_if_needed();
    } catch (const std::exception&) {
        // Only memory exhaustion gets here; the points are on disk and come back at the next open.
        for (Label l : labels) {
            // Only the entries added in this call are undone; elements removed above for changed
            // vectors stay removed.
            const auto it = c.entries.find(l);
            if (it != c.entries.end()) {
                c.by_id.erase(it->second.id);
                c.entries.erase(it);
            }
        }
        c.unsaveable = true;
        throw;
    }
    // Only points that needed new slots are counted; payload-only updates are not.
    return fresh.size();
}

}  // namespace lumora::vectorstore
