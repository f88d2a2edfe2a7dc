// quarvel's notice of a server's limit from peer bytes, as the client reads
// it from a server. Whatever the bytes, the decoder reads no further than the
// length it is given, what it accepts encodes back to the same bytes, and
// its line is always a bounded, terminated text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "quarvel/notice.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    // An exact-size copy, so that reading past the length is caught.
    std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);

    (void)notice_may_start(in.get(), size);
    Notice notice{};
    if (notice_decode(in.get(), size, &notice) != NoticeDecode::kOk) return 0;
    FUZZ_CHECK(size >= kNoticeBytes);
    uint8_t again[kNoticeBytes];
    notice_encode(notice, again);
    FUZZ_CHECK(std::memcmp(again, in.get(), kNoticeBytes) == 0);
    char text[256];
    std::memset(text, 'x', sizeof text);
    notice_text(notice, text, sizeof text);
    FUZZ_CHECK(std::memchr(text, '\0', sizeof text) != nullptr);
    return 0;
}
