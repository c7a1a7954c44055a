// The process-wide front of the version service: the component blueprints of
// one product, the queries over them, and the report to the patch service.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/URL/URL.h"
#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/Version.h"

#include <vector>

namespace Version {

class Versioner {
public:
    enum Product : int {
        k_productVex = 0,
        k_productZ5 = 1,
        k_productZ5Test = 2,
        k_productQ7 = 3,
    };

    // Creates the instance on the first call; later calls ignore product.
    static Versioner* Get(int product = k_productVex);
    static void Close();

    Versioner();
    explicit Versioner(int product);
    ~Versioner();
    Versioner(const Versioner&) = delete;
    Versioner& operator=(const Versioner&) = delete;

    void ResetBlueprints();
    bool Add(const ComponentBlueprint& blueprint);
    // *out becomes a new component the caller deletes.
    bool Find(const ComponentBlueprint& blueprint, Component** out);
    bool QueryComponent(const FourCC& product, const FourCC& component, Component** out);
    bool IsPresent(const FourCC& product, const FourCC& component);
    bool Find(const std::vector<ComponentBlueprint>& blueprints, ComponentList& out);
    bool FindInstalledComponents(ComponentList& out);

    Corvenal::string GetProductString() const;
    int GetLastDownloadError() const { return m_lastDownloadError; }
    int GetProduct() const { return m_product; }
    std::size_t BlueprintCount() const { return m_blueprints.size(); }

    // Posts the components to the patch service at url: two tries at most,
    // the time-out doubled after a time-out. False when both failed; true
    // otherwise, with reply replaced only when the answer could be read.
    bool Report(const char* url, const ComponentList& components, Reply& reply) const;

    // How Report sends a request; tests put in their own. Null restores
    // Corvenal::URL::DownloadURL.
    using DownloadFunction = bool (*)(const char* url, Corvenal::URL::DownloadCallback* callback);
    static void SetDownloadFunction(DownloadFunction fn);

    // The first try's time-out, 15000 ms unless a test sets another; 0
    // restores the default.
    static void SetFirstTimeout(unsigned ms);
    static unsigned GetFirstTimeout();

    static constexpr std::size_t k_replyCapacity = 4096;
    static constexpr unsigned k_defaultFirstTimeout = 15000;

private:
    mutable Corvenal::Lock::RMutex m_mutex;
    int m_product;
    mutable int m_lastDownloadError = 0;
    std::vector<ComponentBlueprint> m_blueprints;

    static Versioner* s_singleton;
};

// The blueprint tables of products 0 and 3.
void GetVexBlueprints(int product, ComponentBlueprints& list);
void GetQ7Blueprints(int product, ComponentBlueprints& list);

const std::vector<FourCC>& VexProducts();
const std::vector<FourCC>& Q7Products();
const std::vector<FourCC>& VexLanguages();

} // namespace Version
