#include "config/configuration.h"

namespace lyr {

std::unique_ptr<Configuration> gConfiguration;

}  // namespace lyr
