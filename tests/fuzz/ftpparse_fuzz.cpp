// Fuzzes the FTP listing-line parser: arbitrary bytes as one unterminated
// line in a buffer of exactly its size, so any read past the given length
// is caught by AddressSanitizer and any overflow by UBSan. A recognised
// line must name a non-empty range inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/connections/ftpparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::unique_ptr<char[]> line(new char[size ? size : 1]);
    if (size) std::memcpy(line.get(), data, size);
    ftpparse record;
    const int length = static_cast<int>(size);
    if (ftpparse1(&record, line.get(), length)) {
        const char* begin = line.get();
        const char* end = begin + length;
        if (record.namelen <= 0 || record.name < begin || record.name + record.namelen > end) std::abort();
        if (record.idlen < 0 || (record.id && (record.id < begin || record.id + record.idlen > end))) std::abort();
    }
    return 0;
}
