/*
 * Smooths every face's left and right eye centres over time with a pair of
 * StateBasedKalmanOneEuroFilter objects kept for each source and face id. apply walks each
 * source's faces. It primes both filters with the head-pose translation, filters each eye point
 * with the frame's timestamp and writes the results back. Filters for ids absent from a source's
 * pass are then dropped. Filter pairs are created lazily on first use. The factory builds the
 * stage from defaults or caller values, lets a complete registry set replace them, and checks the
 * history size. dump appends one line per record to a CSV opened on first use.
 */
#include "zolvex/pipeline/eye_center_filter.h"

#include <algorithm>
#include <array>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/os_utils.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {
namespace {

constexpr const wchar_t* kRegistryKey = L"SOFTWARE\\Zolvex\\Eye_Center\\Kalman_One_Euro_SB";

// historySize is signed so that a negative registry value can be detected before it is converted
// to a size.
struct EyeCenterFilterParams {
  double q;
  double r;
  double frequency;
  double minCutoff;
  double derivativeCutoff;
  double beta;
  double staticThreshold;
  double dynamicThreshold;
  long long historySize;
};

// The nine values replace the parameters only as a complete set.
void override_from_registry(EyeCenterFilterParams& params) {
  // The order of these names must match the order of the doubles below, with index 8 as the
  // history size.
  static constexpr std::array<const wchar_t*, 9> kNames = {
      L"Q", L"R", L"FREQUENCY", L"MIN_CUTOFF", L"DERIVATIVE_CUTOFF", L"BETA", L"STATIC_THRESHOLD",
      L"DYNAMIC_THRESHOLD", L"HISTORY_SIZE"};
  std::array<std::wstring, 9> texts;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // Reading stops at the first missing value, before any text is parsed or any parameter
    // changed.
    if (!get_string_reg_key(kRegistryKey, kNames[i], texts[i])) return;
  }
  log::info("Loading eye center properties from Windows Registry.");
  std::array<double*, 8> doubles = {&params.q,         &params.r,    &params.frequency,       &params.minCutoff,
                                    &params.derivativeCutoff, &params.beta, &params.staticThreshold,
                                    &params.dynamicThreshold};
  // std::stod throws std::invalid_argument or std::out_of_range on unusable text; those standard
  // exceptions leave the factory as they are.
  for (std::size_t i = 0; i < doubles.size(); ++i) *doubles[i] = std::stod(texts[i]);
  // std::stoi accepts negative values and throws std::out_of_range beyond int; a negative value is
  // rejected by the factory's size check.
  params.historySize = std::stoi(texts[8]);
}

}  // namespace

// No face ids are written, so the column count grows with the number of faces. For record 7 with
// one source and one face the line is "7,0,lx,ly,rx,ry," followed by a newline, ending with a
// trailing comma.
void write_eye_centers_line(std::ostream& out, DataRecord& record) {
  out << record.get_record_id() << ',';
  const std::uint64_t sources = record.get_number_of_sources();
  for (std::uint32_t s = 0; s < sources; ++s) {
    out << s << ',';
    for_each_face(record, s, [&](std::uint32_t, ZvImageFormat_enum, std::uint32_t, const auto& face) {
      const ZvPoint2d_struct l = face->get_eye_center(EYE_SIDE_LEFT);
      const ZvPoint2d_struct r = face->get_eye_center(EYE_SIDE_RIGHT);
      out << l.x << ',' << l.y << ',' << r.x << ',' << r.y << ',';
    });
  }
  out << '\n';
  out.flush();
}

void EyeCenterFilterDataActionImpl::apply(std::shared_ptr<DataRecord> record) {
  const std::uint64_t sources = record->get_number_of_sources();
  for (std::uint32_t s = 0; s < sources; ++s) {
    // Collects the ids met in this source during this frame, for the pruning after the loop.
    std::set<std::uint32_t> seen;
    for_each_face(*record, s, [&](std::uint32_t, ZvImageFormat_enum format, std::uint32_t id, const auto& face) {
      // The timestamp is divided by 1000 before reaching the filter; for example, 1500 becomes
      // 1.5.
      const double time = record->get_image_data(s, format)->get_timestamp() / 1000.0;
      const ZvPoint2d_struct left = face->get_eye_center(EYE_SIDE_LEFT);
      const ZvPoint2d_struct right = face->get_eye_center(EYE_SIDE_RIGHT);
      // Runs before filter_point, so this frame's filtering uses state updated from this frame's
      // pose.
      prepare_filter(s, id, face->get_head_pose());
      const ZvPoint2d_struct leftOut = filter_point(s, id, left, EYE_SIDE_LEFT, time);
      const ZvPoint2d_struct rightOut = filter_point(s, id, right, EYE_SIDE_RIGHT, time);
      // The smoothed points replace the detected ones in the record's face object itself.
      face->set_eye_center(leftOut, EYE_SIDE_LEFT);
      face->set_eye_center(rightOut, EYE_SIDE_RIGHT);
      seen.insert(id);
    });
    // If filters exist for ids {0, 1} and this frame sees only 1, id 0's pair is erased; should 0
    // return later, it starts with new filters and no history.
    forget_faces_except(s, seen);
  }
}

// With numberOfSources 0 nothing is checked at construction, and every face met in apply then
// throws out of bounds.
KalmanOneEuroEyeCenterFilterDataActionImpl::KalmanOneEuroEyeCenterFilterDataActionImpl(
    double q, double r, double frequency, double minCutoff, double derivativeCutoff, double beta,
    double staticThreshold, double dynamicThreshold, std::size_t historySize, std::uint32_t numberOfSources)
    : params_{q, r, frequency, minCutoff, derivativeCutoff, beta, staticThreshold, dynamicThreshold, historySize},
      numberOfSources_(numberOfSources) {
  // Invalid parameters fail here, and no stage is made.
  if (numberOfSources_ > 0) filters_of(0, 0);
}

KalmanOneEuroEyeCenterFilterDataActionImpl::EyeFilters& KalmanOneEuroEyeCenterFilterDataActionImpl::filters_of(
    std::uint32_t source, std::uint32_t faceId) {
  if (source >= numberOfSources_) {
    throw ZvException("Eye center filter has no filter for source " + std::to_string(source),
                      ZV_STATUS_OUT_OF_BOUNDS);
  }
  // operator[] inserts an empty entry for a new source or id; an empty entry means the pair has
  // not been built yet.
  EyeFilters& filters = filters_[source][faceId];
  if (filters.empty()) {
    const Params& p = params_;
    for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
      filters[side] = std::make_shared<StateBasedKalmanOneEuroFilter>(p.q, p.r, p.frequency, 0.0, p.minCutoff,
                                                                      p.derivativeCutoff, p.beta, p.staticThreshold,
                                                                      p.dynamicThreshold, p.historySize);
    }
  }
  return filters;
}

void KalmanOneEuroEyeCenterFilterDataActionImpl::forget_faces_except(std::uint32_t source,
                                                                     const std::set<std::uint32_t>& faceIds) {
  auto it = filters_.find(source);
  if (it == filters_.end()) return;
  std::erase_if(it->second, [&](const auto& entry) { return faceIds.count(entry.first) == 0; });
}

void KalmanOneEuroEyeCenterFilterDataActionImpl::prepare_filter(std::uint32_t source, std::uint32_t faceId,
                                                                ZvHeadPose_struct headPose) {
  auto& filters = filters_of(source, faceId);
  // Only x, y and z of the head pose are passed on to the filters.
  const std::vector<double> translation = {headPose.x, headPose.y, headPose.z};
  filters.at(EYE_SIDE_LEFT)->calculate_state(translation);
  filters.at(EYE_SIDE_RIGHT)->calculate_state(translation);
}

ZvPoint2d_struct KalmanOneEuroEyeCenterFilterDataActionImpl::filter_point(std::uint32_t source, std::uint32_t faceId,
                                                                          ZvPoint2d_struct point, EyeSide_enum side,
                                                                          double time) {
  // The filter takes {x, y} and {time}; its first two outputs are read back as x and y.
  const std::vector<double> out = filters_of(source, faceId).at(side)->filter({point.x, point.y}, {time});
  return {out[0], out[1]};
}

void KalmanOneEuroEyeCenterFilterDataActionImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum,
                                                      std::string folder) {
  std::lock_guard lock(dumpMutex_);
  // The file is named after the folder given on the first successful open; later calls with
  // another folder keep writing to that file.
  if (!dump_.is_open() &&
      !open_dump_csv(dump_, folder + "/" + get_name() + ".csv", "record_id,source_id,l_x,l_y,r_x,r_y")) {
    return;
  }
  write_eye_centers_line(dump_, *record);
}

// Only the Kalman one-euro type is accepted; the stage it builds serves one source.
std::shared_ptr<SmoothingFilter> SmoothingFilter::create_eye_center_filter(PostProcessingType_enum type) {
  if (type != ZV_POST_PROCESSING_EYE_CENTER_KALMAN_ONE_EURO) {
    throw ZvException("The filter type: " + std::to_string(static_cast<int>(type)) + "is not supported",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  return create_eye_center_kalman_one_euro_filter(0.01, 30.0, 5.0, {}, 1.0, 1.0, 0.007, 0.5, 2.0, 10, 1);
}

std::shared_ptr<SmoothingFilter> SmoothingFilter::create_eye_center_kalman_one_euro_filter(
    double q, double r, double frequency, std::vector<ZvPoint2d_struct> /*initialPoints*/, double minCutoff,
    double derivativeCutoff, double beta, double staticThreshold, double dynamicThreshold, std::size_t historySize,
    std::uint32_t numberOfSources) {
  log::info("Smoothing filter enabled");
  // Clamping to LLONG_MAX keeps a huge size_t from wrapping negative when converted to signed;
  // SIZE_MAX becomes LLONG_MAX.
  EyeCenterFilterParams params{q, r, frequency, minCutoff, derivativeCutoff, beta, staticThreshold, dynamicThreshold,
                               static_cast<long long>(std::min<std::size_t>(historySize, LLONG_MAX))};
  // Applied after the caller's values, so a complete registry set replaces the caller's arguments
  // as well as the defaults; numberOfSources is not among the overrides.
  override_from_registry(params);
  // A window of no samples cannot classify motion; a negative registry value
  // would wrap to an unbounded window.
  if (params.historySize < 1) {
    throw ZvException("Invalid smoothing parameter. history size should be >= 1", ZV_STATUS_INVALID_ARGUMENT);
  }
  return std::make_shared<KalmanOneEuroEyeCenterFilterDataActionImpl>(
      params.q, params.r, params.frequency, params.minCutoff, params.derivativeCutoff, params.beta,
      params.staticThreshold, params.dynamicThreshold, static_cast<std::size_t>(params.historySize),
      numberOfSources);
}

}  // namespace zolvex
