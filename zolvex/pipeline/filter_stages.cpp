#include "zolvex/pipeline/filter_stages.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/dump_csv.h"
#include "zolvex/pipeline/smoothing_filters.h"

namespace zolvex {
namespace {

// Shared dump handling: the file is opened by the first dump that can open
// it and then kept, whatever folder later dumps name.
class DumpingSmoothingFilter : public SmoothingFilter {
 public:
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum /*level*/, std::string folder) override {
    std::lock_guard lock(dumpMutex_);
    set_dump_file(folder);
    if (!dumpStream_.is_open()) {
      return;  // unwritable folder: try again with the next dump
    }
    dumpStream_ << record->get_record_id() << ",";
    const std::uint64_t sources = record->get_number_of_sources();
    for (std::uint64_t i = 0; i < sources; ++i) {
      const ZvPoint2d_struct p = record->get_estimation(static_cast<std::uint32_t>(i));
      dumpStream_ << i << "," << p.x << "," << p.y << ",";
    }
    dumpStream_ << "\n";
    dumpStream_.flush();
  }

 private:
  void set_dump_file(const std::string& folder) {
    if (dumpStream_.is_open()) {
      return;
    }
    dumpStream_.clear();
    if (open_dump_csv(dumpStream_, folder + "/" + get_name() + ".csv", "record_id,source_id,x,y")) {
      dumpStream_.flush();
    }
  }

  std::ofstream dumpStream_;
  std::mutex dumpMutex_;
};

class KalmanFilterDataActionImpl final : public DumpingSmoothingFilter {
 public:
  KalmanFilterDataActionImpl(double q, double r) : filter_(q, r) {}

  void apply(std::shared_ptr<DataRecord> record) override {
    for (std::uint64_t i = 0; i < record->get_number_of_sources(); ++i) {
      const auto id = static_cast<std::uint32_t>(i);
      const ZvPoint2d_struct p = record->get_estimation(id);
      const std::vector<double> out = filter_.filter({p.x, p.y});
      record->set_estimation(ZvPoint2d_struct{out[0], out[1]}, id);
    }
  }

  std::string get_name() override { return "kalman_filter"; }

 private:
  KalmanFilter filter_;
};

class LowPassFilterDataActionImpl final : public DumpingSmoothingFilter {
 public:
  explicit LowPassFilterDataActionImpl(double alpha) { init_filters(alpha); }

  void apply(std::shared_ptr<DataRecord> record) override {
    for (std::uint64_t i = 0; i < record->get_number_of_sources(); ++i) {
      const auto id = static_cast<std::uint32_t>(i);
      const ZvPoint2d_struct p = record->get_estimation(id);
      const ZvPoint2d_struct out{filters_[0].filter(p.x), filters_[1].filter(p.y)};
      record->set_estimation(out, id);
    }
  }

  std::string get_name() override { return "low_pass_filter"; }

 private:
  // x, then y.
  void init_filters(double alpha) {
    filters_.emplace_back(alpha, 0.0);
    filters_.emplace_back(alpha, 0.0);
  }

  std::vector<LowPassFilter> filters_;
};

class OneEuroFilterDataActionImpl final : public DumpingSmoothingFilter {
 public:
  OneEuroFilterDataActionImpl(double frequency, ZvPoint2d_struct initialPoint, double minCutoff,
                              double derivativeCutoff, double beta)
      : params_{frequency, initialPoint, minCutoff, derivativeCutoff, beta} {
    filters_of(0);  // invalid parameters fail here, and no stage is made
  }

  // Each source has its own filter pair, made when the source is first
  // seen: the sources of a frame share its time stamp, and one shared pair
  // would hand the second source the first one's value. With two formats of
  // one source its estimate is filtered twice.
  void apply(std::shared_ptr<DataRecord> record) override {
    for (std::uint64_t i = 0; i < record->get_number_of_sources(); ++i) {
      const auto source = static_cast<std::uint32_t>(i);
      for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
        const ZvPoint2d_struct e = record->get_estimation(source);
        const double time = ms_to_sec(record->get_image_data(source, format)->get_timestamp());
        FilterPair& filters = filters_of(source);
        const ZvPoint2d_struct out{filters.x.filter(e.x, time), filters.y.filter(e.y, time)};
        record->set_estimation(out, source);
      }
    }
  }

  std::string get_name() override { return "one_euro_filter"; }
  StageContract contract() const override { return {FaceResult::kGaze, FaceResult::kGaze}; }

 private:
  struct FilterPair {
    OneEuroFilter x;
    OneEuroFilter y;
  };
  struct Params {
    double frequency;
    ZvPoint2d_struct initialPoint;
    double minCutoff;
    double derivativeCutoff;
    double beta;
  };

  // A filter copied from another would share its state: each pair is built.
  FilterPair& filters_of(std::uint32_t source) {
    auto it = filters_.find(source);
    if (it == filters_.end()) {
      const Params& p = params_;
      it = filters_
               .emplace(source, FilterPair{{p.frequency, p.initialPoint.x, p.minCutoff, p.derivativeCutoff, p.beta},
                                           {p.frequency, p.initialPoint.y, p.minCutoff, p.derivativeCutoff, p.beta}})
               .first;
    }
    return it->second;
  }

  // Image time stamps are milliseconds; the filters' rate is per second.
  static double ms_to_sec(double ms) { return ms / 1000.0; }

  Params params_;
  std::map<std::uint32_t, FilterPair> filters_;  // per source
};

}  // namespace

std::shared_ptr<SmoothingFilter> SmoothingFilter::create_kalman_filter(double q, double r) {
  log::trace("Kalman filter created with parameters: [Q] {:f} [R] {:f}", q, r);
  return std::make_shared<KalmanFilterDataActionImpl>(q, r);
}

std::shared_ptr<SmoothingFilter> SmoothingFilter::create_low_pass_filter(double alpha) {
  return std::make_shared<LowPassFilterDataActionImpl>(alpha);
}

std::shared_ptr<SmoothingFilter> SmoothingFilter::create_one_euro_filter(double frequency,
                                                                         ZvPoint2d_struct initialPoint,
                                                                         double minCutoff, double derivativeCutoff,
                                                                         double beta) {
  return std::make_shared<OneEuroFilterDataActionImpl>(frequency, initialPoint, minCutoff, derivativeCutoff, beta);
}

}  // namespace zolvex
