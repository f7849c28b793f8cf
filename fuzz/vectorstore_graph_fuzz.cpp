// A saved graph file is read back at every open of the vector store, and a file on disk can
// be torn, flipped or replaced. Whatever its bytes, reading it either refuses it or gives a
// graph that can be searched and grown without reading or writing out of bounds. The first
// input byte chooses whether the checksum is verified (without it, damaged structure gets
// past the checksum and reaches the structural checks).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vectorstore/vector_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool verify = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string why;
    (void)lumora::vectorstore::probe_graph_file(bytes, verify, &why);
    return 0;
}
