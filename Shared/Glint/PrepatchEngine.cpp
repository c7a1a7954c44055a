/*
 * Lets PrepatchParser work on archives of the SFile engine. Opening yields a wrapper that owns the
 * engine's handle; the parser reads stored files through it and passes the same wrapper to the
 * checker, which takes the handle back out to have the signature verified. The parser falls back
 * to these two objects when no others are installed, and neither keeps state between calls.
 */
#include "Shared/Glint/PrepatchEngine.h"

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/Signature.h"

#include <algorithm>

namespace Glint {

namespace {

class EngineArchive final : public PrepatchArchive {
public:
    explicit EngineArchive(HSARCHIVE handle) : m_handle(handle) {}
    ~EngineArchive() override { SFileCloseArchive(m_handle); }
    // A copy would close the same handle a second time.
    EngineArchive(const EngineArchive&) = delete;
    EngineArchive& operator=(const EngineArchive&) = delete;

    bool LoadFile(const char* name, std::string& out) override
    {
        void* data = nullptr;
        unsigned size = 0;
        if (!SFileLoadFile(m_handle, name, &data, &size, 0, 0))
            return false;
        // The engine's buffer is copied by length, so zero bytes survive, and is then released.
        out.assign(static_cast<const char*>(data), size);
        SFileUnloadFile(data);
        return true;
    }

    HSARCHIVE Handle() const { return m_handle; }

private:
    HSARCHIVE m_handle;
};

class EngineAccess final : public PrepatchArchiveAccess {
public:
    std::unique_ptr<PrepatchArchive> Open(const char* path) override
    {
        HSARCHIVE handle = nullptr;
        if (!path || !SFileOpenArchive(path, 0, 0, &handle) || !handle)
            return nullptr;
        return std::make_unique<EngineArchive>(handle);
    }
};

class EngineChecker final : public PrepatchSignatureChecker {
public:
    int Authenticate(PrepatchArchive& archive, const PrepatchKey& key, const char* tag) override
    {
        // Only archives this engine opened can be checked by it.
        auto* engine = dynamic_cast<EngineArchive*>(&archive);
        if (!engine || key.Empty())
            return Corvenal::Kalvo::k_authNotChecked;
        // The key is kept big-endian; the engine takes little-endian numbers.
        std::vector<uint8_t> modulus(key.modulus.rbegin(), key.modulus.rend());
        std::vector<uint8_t> exponent(key.exponent.rbegin(), key.exponent.rend());
        // The outcome arrives through this variable; if the call leaves it alone, the answer is
        // "not checked".
        Corvenal::Kalvo::AuthResult result = Corvenal::Kalvo::k_authNotChecked;
        SFileAuthenticateArchiveEx(engine->Handle(), &result, modulus.data(), static_cast<unsigned>(modulus.size()),
                                   exponent.data(), static_cast<unsigned>(exponent.size()), tag);
        return result;
    }
};

} // namespace

PrepatchArchiveAccess& EngineArchiveAccess()
{
    // Built on the first call and kept until the program ends, so the pointer PrepatchParser::Run
    // takes stays valid.
    static EngineAccess s_access;
    return s_access;
}

PrepatchSignatureChecker& EngineSignatureChecker()
{
    static EngineChecker s_checker;
    return s_checker;
}

} // namespace Glint
