#pragma once
// The batch application's five-stage run for one logged-in shop: export,
// template, local mapping, upload of every part with its receipt, clean-up
// and run log.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cdp_client.h"
#include "features/activity_apply/run_params.h"
#include "util/json.h"

namespace vantorel {
namespace transform {
struct TemplateInfo;
}

namespace runner {

// Time-out of the wait for the empty template, in seconds.
inline double TEMPLATE_TIMEOUT = 120;

// The run function. `params` is the RunParams record as the dialog returned
// it (stored whole in the run log); every setting of the run is in it.
// Returns nullopt when there are no parameters or no activity id, an empty
// list when the run stops before uploading, else one part result per part.
// Fails (std::runtime_error) when no part's result came back and not every
// part was taken by the back office, saying how many were refused and how
// many are unknown; a run log that cannot be written at the end is reported
// and changes nothing of that. A login lost before the uploads prints
// page_call::login_stop_line and passes on. Ordinary errors of the export,
// template and transform stages and CDPCancelled reach the caller.
std::optional<std::vector<Json>> run(CDPClient& cdp, const std::filesystem::path& run_dir, const Json& params,
                                     const std::string& shop_key = "", const std::string& shop_name = "");
inline std::optional<std::vector<Json>> run(CDPClient& cdp, const std::filesystem::path& run_dir,
                                            const RunParams& params, const std::string& shop_key = "",
                                            const std::string& shop_name = "") {
  return run(cdp, run_dir, Json(params), shop_key, shop_name);
}

// The progress printers handed to the waits and the transform.
void on_export_progress(long long cur, long long total);
void on_transform_progress(long long cur, long long total, const std::string& msg = "");
void on_apply_progress(long long cur, long long total, long long failed);
// "  模板: <cols> 列 (key=n, ...)", entries by column number.
std::string template_columns_line(const transform::TemplateInfo& info);

namespace detail {
// Prints the most frequent reasons of the export's sheet of products that
// cannot apply. Raises nothing of its own when the file cannot be opened.
void _print_reject_reasons(const std::filesystem::path& src_path);
}  // namespace detail

// A back-office task id (its text form) as it goes into a file name: every
// character but [A-Za-z0-9_-] replaced, so never a separator or "..".
// Requests keep the id unchanged.
std::string file_token(const std::string& task_id);

}  // namespace runner
}  // namespace vantorel
