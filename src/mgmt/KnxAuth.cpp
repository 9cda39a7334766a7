#include "KnxAuth.h"

namespace {

std::uint8_t m_nCurrentLevel = AUTH_LEVEL_FREE;

}  // namespace

// Authorization is being built; until then every client has free access only.
void KnxAuth_SetLevel(const std::uint8_t*) { m_nCurrentLevel = AUTH_LEVEL_FREE; }
std::uint8_t KnxAuth_GetLevel() { return m_nCurrentLevel; }
void KnxAuth_OnAuthorize(std::uint8_t*) {}
void KnxAuth_OnKeyWrite(std::uint8_t*) {}
