// The live finance settings: start-up installs the loaded `finance` section
// once; every finance reader (cases API, reconcile nodes, the digest, the
// approvals worker) copies them from here.
#pragma once

#include "finance/finance_settings.hpp"

namespace kelm::finance {

// The installed section, else the defaults of an absent one.
FinanceConfig finance_settings();

// Fills the holder on the first call; later calls change nothing and
// return false.
bool install_finance_settings(FinanceConfig config);

}  // namespace kelm::finance
