// Making a delta local walks its patch chain: once one link's stored bytes
// are on disk, the next older link's are asked for, down to the base.
#pragma once

#include <string>

#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Streaming/Request.h"

namespace Corvenal::Streaming {

class DeltaCompletionCallback : public CompletionCallback {
public:
    // `details` describe the file whose range was just asked for.
    DeltaCompletionCallback(Corvenal::Kalvo::FileDetails const& details, char const* name);
    // Asks for the next older link with a new callback; deletes itself.
    void Callback() override;

private:
    Corvenal::Kalvo::FileDetails m_details;
    std::string m_name;
};

} // namespace Corvenal::Streaming
