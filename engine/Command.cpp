/*
 * Looks a parameter up with find, so a miss inserts nothing.
 */
#include "engine/Command.h"

namespace Kestrel {

std::string Command::GetParam(const std::string& key) const
{
    auto it = m_params.find(key);
    return it == m_params.end() ? std::string() : it->second;
}

} // namespace Kestrel
