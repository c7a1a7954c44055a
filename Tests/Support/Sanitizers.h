// Which sanitizer runtime the tests run under.
#pragma once

namespace TestSupport {

// AddressSanitizer and ThreadSanitizer keep the fault signals for their own
// reports, so tests that catch a real fault skip under them.
constexpr bool SanitizerOwnsFaultSignals()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

} // namespace TestSupport
