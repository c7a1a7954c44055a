// HTTP date texts from servers: any bytes must parse without reading past the
// terminator or overflowing, and a parsed date must format back within bounds.
#include "Corvenal/Time.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    long long t = Corvenal::Time::FromHTTPDate(text.c_str());
    char out[40];
    Corvenal::Time::ToHTTPDate(t, out, sizeof out);
    Corvenal::Time::TimeRec rec;
    Corvenal::Time::BreakTime(t, rec);
    return 0;
}
