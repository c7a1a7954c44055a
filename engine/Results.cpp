// Results keep their own fields in an implementation record.
#include "engine/Results.h"

namespace Kestrel {

// Progress and error flag shared by the two progress results. Each derived class has a record of
// its own besides this one, so such an object owns two, and each class's methods reach only their
// own through m_impl.
struct ProgressResult::Impl {
    double progress{0.0};
    bool error{false};
};

ProgressResult::ProgressResult(const Command& command) : CommandResult(command), m_impl(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is a complete type, because a unique_ptr can delete only a complete
// type. The other destructors below stand here for the same reason.
ProgressResult::~ProgressResult() = default;

double ProgressResult::GetProgress() const { return m_impl->progress; }
// Kept as given, with no range check or scaling: HandleUpdateStatus passes a fraction, so 45
// percent arrives as 0.45.
void ProgressResult::SetProgress(double value) { m_impl->progress = value; }
bool ProgressResult::HasError() const { return m_impl->error; }
// Separate from the error code. The readers derive this flag from the state's range, so a result
// can carry a code while the flag is false.
void ProgressResult::SetError(bool value) { m_impl->error = value; }

// These values are what a caller finds when HandleUpdateStatus throws on a bad threshold, since it
// sets nothing before that point.
struct UpdateProgressResult::Impl {
    int32_t state{0};
    bool playable{false};
    int64_t size{0};
    int64_t baseBytes{0};
    std::vector<double> thresholds;
    Requirements requirements;
};

// The base constructor runs first and makes the shared progress record; this class then adds its
// own.
UpdateProgressResult::UpdateProgressResult(const Command& command) : ProgressResult(command), m_impl(std::make_unique<Impl>()) {}
UpdateProgressResult::~UpdateProgressResult() = default;

int32_t UpdateProgressResult::GetState() const { return m_impl->state; }
void UpdateProgressResult::SetState(int32_t value) { m_impl->state = value; }
bool UpdateProgressResult::IsPlayable() const { return m_impl->playable; }
void UpdateProgressResult::SetPlayable(bool value) { m_impl->playable = value; }
int64_t UpdateProgressResult::GetSize() const { return m_impl->size; }
// 64 bits wide because a value above 2147483647 would not fit an int32_t; the reader has already
// saturated it with TruncateToInt64.
void UpdateProgressResult::SetSize(int64_t value) { m_impl->size = value; }
int64_t UpdateProgressResult::GetBaseBytes() const { return m_impl->baseBytes; }
void UpdateProgressResult::SetBaseBytes(int64_t value) { m_impl->baseBytes = value; }

// StateUnknown means that no known state was read: it remains after an error in the 1200 range and
// after a number HandleKestrelUpdateStatus does not map.
struct KestrelUpdateProgressResult::Impl {
    bool critical{false};
    bool updated{false};
    KestrelUpdateProgressResult::State state{KestrelUpdateProgressResult::StateUnknown};
};

KestrelUpdateProgressResult::KestrelUpdateProgressResult(const Command& command) : ProgressResult(command), m_impl(std::make_unique<Impl>()) {}
KestrelUpdateProgressResult::~KestrelUpdateProgressResult() = default;

bool KestrelUpdateProgressResult::IsCritical() const { return m_impl->critical; }
void KestrelUpdateProgressResult::SetCritical(bool value) { m_impl->critical = value; }
bool KestrelUpdateProgressResult::IsUpdated() const { return m_impl->updated; }
void KestrelUpdateProgressResult::SetUpdated(bool value) { m_impl->updated = value; }
KestrelUpdateProgressResult::State KestrelUpdateProgressResult::GetState() const { return m_impl->state; }
void KestrelUpdateProgressResult::SetState(State value) { m_impl->state = value; }

struct CheckKestrelUpdateResult::Impl {
    // Becomes true only through a JSON true in "update"; a missing or mistyped member reads as
    // false.
    bool update{false};
};

CheckKestrelUpdateResult::CheckKestrelUpdateResult(const Command& command) : CommandResult(command), m_impl(std::make_unique<Impl>()) {}
CheckKestrelUpdateResult::~CheckKestrelUpdateResult() = default;

bool CheckKestrelUpdateResult::HasUpdate() const { return m_impl->update; }
void CheckKestrelUpdateResult::SetUpdate(bool value) { m_impl->update = value; }

// These defaults are the complete answer for a 404, where HandleGamePresent returns without
// calling a setter. Changing one changes what an absent game looks like.
struct GamePresentResult::Impl {
    bool present{false};
    int32_t currentVersion{0};
    std::string location;
};

GamePresentResult::GamePresentResult(const Command& command) : CommandResult(command), m_impl(std::make_unique<Impl>()) {}
GamePresentResult::~GamePresentResult() = default;

bool GamePresentResult::IsPresent() const { return m_impl->present; }
void GamePresentResult::SetPresent(bool value) { m_impl->present = value; }
int32_t GamePresentResult::GetCurrentVersion() const { return m_impl->currentVersion; }
void GamePresentResult::SetCurrentVersion(int32_t value) { m_impl->currentVersion = value; }
// Returned by value, so the text outlives the message that owns this result.
std::string GamePresentResult::GetLocation() const { return m_impl->location; }
void GamePresentResult::SetLocation(const std::string& value) { m_impl->location = value; }

// These defaults hold only until HandleOptions runs. It sets all four fields, so an option missing
// from the answer ends as false, even where the default here is true.
struct GetOptionsResult::Impl {
    bool p2p{true};
    bool ignoreSpeedTest{false};
    bool backFillWhilePlaying{true};
    bool backFillAfterQuitting{true};
};

GetOptionsResult::GetOptionsResult(const Command& command) : CommandResult(command), m_impl(std::make_unique<Impl>()) {}
GetOptionsResult::~GetOptionsResult() = default;

bool GetOptionsResult::IsP2PEnabled() const { return m_impl->p2p; }
void GetOptionsResult::SetP2PEnabled(bool value) { m_impl->p2p = value; }
bool GetOptionsResult::IgnoreSpeedTest() const { return m_impl->ignoreSpeedTest; }
void GetOptionsResult::SetIgnoreSpeedTest(bool value) { m_impl->ignoreSpeedTest = value; }
bool GetOptionsResult::BackFillWhilePlaying() const { return m_impl->backFillWhilePlaying; }
void GetOptionsResult::SetBackFillWhilePlaying(bool value) { m_impl->backFillWhilePlaying = value; }
bool GetOptionsResult::BackFillAfterQuitting() const { return m_impl->backFillAfterQuitting; }
void GetOptionsResult::SetBackFillAfterQuitting(bool value) { m_impl->backFillAfterQuitting = value; }

// HandleInstall leaves all of this untouched for a status from 400 to 999, so a refused request
// shows as not valid with space 0, error 0 and empty texts.
struct InstallResult::Impl {
    bool valid{false};
    int64_t requiredSpace{0};
    int32_t errorCode{0};
    std::string authenticationURL;
    std::string authenticationKey;
};

InstallResult::InstallResult(const Command& command) : CommandResult(command), m_impl(std::make_unique<Impl>()) {}
InstallResult::~InstallResult() = default;

// The other fields may be filled while this is false, as after a 200, so their content does not
// prove a valid install.
bool InstallResult::IsValid() const { return m_impl->valid; }
void InstallResult::SetValid(bool value) { m_impl->valid = value; }
int64_t InstallResult::GetRequiredSpace() const { return m_impl->requiredSpace; }
void InstallResult::SetRequiredSpace(int64_t value) { m_impl->requiredSpace = value; }
int32_t InstallResult::GetErrorCode() const { return m_impl->errorCode; }
void InstallResult::SetErrorCode(int32_t value) { m_impl->errorCode = value; }
std::string InstallResult::GetAuthenticationURL() const { return m_impl->authenticationURL; }
void InstallResult::SetAuthenticationURL(const std::string& value) { m_impl->authenticationURL = value; }
// MaskSecrets recognizes this value only as a quoted "authentication_key" member with a string
// value, so do not log it in any other form.
std::string InstallResult::GetAuthenticationKey() const { return m_impl->authenticationKey; }
void InstallResult::SetAuthenticationKey(const std::string& value) { m_impl->authenticationKey = value; }

struct UpdateResult::Impl {
    // Stays false for a 409 about anything other than a game session.
    bool running{false};
};

UpdateResult::UpdateResult(const Command& command) : CommandResult(command), m_impl(std::make_unique<Impl>()) {}
UpdateResult::~UpdateResult() = default;

bool UpdateResult::IsRunning() const { return m_impl->running; }
void UpdateResult::SetRunning(bool value) { m_impl->running = value; }

struct LaunchResult::Impl {
    // ReadLaunchAnswer sets this for a status from 200 to 299, and only after the text has parsed.
    bool launched{false};
};

LaunchResult::LaunchResult(const Command& command) : CommandResult(command), m_impl(std::make_unique<Impl>()) {}
LaunchResult::~LaunchResult() = default;

bool LaunchResult::IsLaunched() const { return m_impl->launched; }
void LaunchResult::SetLaunched(bool value) { m_impl->launched = value; }

// Gives a copy, so changing it does not affect the result. HandleUpdateStatus stores fractions: 40
// and 100 come back as 0.4 and 1.
std::vector<double> UpdateProgressResult::GetTresholds() const { return m_impl->thresholds; }
void UpdateProgressResult::SetThresholds(const std::vector<double>& thresholds) { m_impl->thresholds = thresholds; }
void UpdateProgressResult::AddSystemRequirement(const std::string& key, const std::string& value)
{
    m_impl->requirements.emplace(key, value);
}
UpdateProgressResult::Requirements UpdateProgressResult::GetSystemRequirements() const { return m_impl->requirements; }
// Also false for error 907 when the answer lists no requirements, so it cannot replace a test of
// the error code.
bool UpdateProgressResult::HasSystemRequirements() const { return !m_impl->requirements.empty(); }

} // namespace Kestrel
