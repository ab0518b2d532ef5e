/*
 * Looks the site address up in the settings on each call.
 */
#include "version.h"

#include "settings.h"

namespace vantorel {

std::string SITE_URL() { return settings::get("VANTOREL_SITE_URL", ""); }

}  // namespace vantorel
