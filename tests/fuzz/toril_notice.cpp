// toril's server notices as a client reads them from a server it does not
// control (on a TCP stream, where more bytes may follow, or as a datagram).
// An accepted notice must encode back to the same bytes, hold only printable
// text, and the decoder must never read past the length it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_support.h"
#include "toril/core/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // An exact-size copy, so that reading past the length is caught.
    std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);
    Notice notice;
    const int rc = notice_read(in.get(), static_cast<int>(size), &notice);
    FUZZ_CHECK(rc >= -1 && rc <= static_cast<int>(size));
    if (rc <= 0) return 0;
    FUZZ_CHECK(rc >= kNoticeHeadLen && rc <= kNoticeMaxLen);
    FUZZ_CHECK(notice.kind == kNoticeRefused || notice.kind == kNoticeTrimmed);
    const size_t text_len = std::strlen(notice.text);
    FUZZ_CHECK(static_cast<int>(text_len) == rc - kNoticeHeadLen);
    for (size_t i = 0; i < text_len; ++i)
        FUZZ_CHECK(notice.text[i] >= 0x20 && notice.text[i] <= 0x7E);

    uint8_t out[kNoticeMaxLen];
    FUZZ_CHECK(notice_write(out, sizeof out, notice.kind, notice.text) == rc);
    FUZZ_CHECK(std::memcmp(out, in.get(), static_cast<size_t>(rc)) == 0);
    // Any shorter prefix is the start of the same notice.
    Notice part;
    FUZZ_CHECK(notice_read(in.get(), rc - 1, &part) == 0);
    return 0;
}
