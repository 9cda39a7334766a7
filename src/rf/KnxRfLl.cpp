#include "KnxRfLl.h"

void KnxRfLl_Close() {}

void KnxRfLl_SetIndividualAddress(std::uint16_t) {}
void KnxRfLl_SetDomainAddress(const std::uint8_t*) {}
