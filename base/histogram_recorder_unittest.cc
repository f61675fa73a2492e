/*
 * Checks that each histogram-recording function forwards its arguments to the installed
 * HistogramRecorder, that nothing is recorded while none is installed, and that
 * SetHistogramRecorder hands back ownership of the recorder it replaces. The fixture installs a
 * ListingRecorder, which turns every call into one line of text, and saves the recorder it
 * displaced so that its destructor can reinstall it. Tests read the listing through a raw pointer,
 * which stays valid only while some owner keeps that recorder alive.
 */
#include "base/histogram_recorder.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Keeps every call as text.
class ListingRecorder final : public HistogramRecorder {
 public:
  // When `destroyed` is given, the destructor sets it to true, so a test can see exactly when
  // ownership ends.
  explicit ListingRecorder(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~ListingRecorder() override {
    if (destroyed_)
      *destroyed_ = true;
  }

  void RecordExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max) override {
    Add("linear", name, sample, exclusive_max);
  }
  void RecordPercentage(std::string_view name, int32_t percent) override {
    Add("percentage", name, percent, 0);
  }
  void RecordCounts100(std::string_view name, int32_t sample) override {
    Add("counts100", name, sample, 0);
  }
  void RecordTimes(std::string_view name, TimeDelta sample) override {
    Add("times", name, sample.InMilliseconds(), 0);
  }
  void RecordCustomTimes(std::string_view name, TimeDelta sample, TimeDelta minimum,
                         TimeDelta maximum, int32_t bucket_count) override {
    // The minimum, maximum and bucket count are folded into one sum so that the whole call fits
    // one line; for E that is 1 + 100 + 50 = 151.
    Add("custom_times", name, sample.InMilliseconds(),
        minimum.InMilliseconds() + maximum.InMilliseconds() + bucket_count);
  }
  void RecordCustomMicrosecondsTimes(std::string_view name, TimeDelta sample, int32_t minimum,
                                     int32_t maximum, int32_t bucket_count) override {
    // Here the sample is taken in microseconds and the bounds are plain integers: F gives 1 +
    // 1000000 + 100 = 1000101.
    Add("custom_us", name, sample.InMicroseconds(), minimum + maximum + bucket_count);
  }
  void RecordSparse(std::string_view name, int32_t sample) override {
    Add("sparse", name, sample, 0);
  }

  std::vector<std::string> calls;

 private:
  bool* const destroyed_;

  void Add(const char* kind, std::string_view name, int64_t sample, int64_t shape) {
    calls.push_back(std::string(kind) + " " + std::string(name) + " " + std::to_string(sample) +
                    " " + std::to_string(shape));
  }
};

// Installs a listing recorder and puts the process's recorder (the metrics library's,
// installed by the test main) back.
class HistogramRecorderTest : public testing::Test {
 protected:
  HistogramRecorderTest() {
    auto owned = std::make_unique<ListingRecorder>(&destroyed_);
    recorder_ = owned.get();
    // SetHistogramRecorder returns the recorder that was installed before, which is kept here so
    // that the destructor can put it back.
    installed_ = SetHistogramRecorder(std::move(owned));
  }
  // The returned temporary owns whatever recorder is still installed, so that recorder is
  // destroyed here. Writing destroyed_ is still valid because members outlive the destructor body.
  ~HistogramRecorderTest() override { SetHistogramRecorder(std::move(installed_)); }

  bool destroyed_ = false;
  ListingRecorder* recorder_;
  std::unique_ptr<HistogramRecorder> installed_;
};

TEST_F(HistogramRecorderTest, EachFunctionReachesTheInstalledRecorder) {
  ListingRecorder& recorder = *recorder_;
  EXPECT_EQ(&recorder, GetHistogramRecorder());

  RecordHistogramExactLinear("A", 3, 12);
  RecordHistogramPercentage("B", 40);
  RecordHistogramCounts100("C", 7);
  RecordHistogramTimes("D", TimeDelta::FromMilliseconds(25));
  RecordHistogramCustomTimes("E", TimeDelta::FromMilliseconds(5), TimeDelta::FromMilliseconds(1),
                             TimeDelta::FromMilliseconds(100), 50);
  RecordHistogramCustomMicrosecondsTimes("F", TimeDelta::FromMicroseconds(9), 1, 1000000, 100);
  RecordHistogramSparse("G", -5);

  EXPECT_EQ((std::vector<std::string>{"linear A 3 12", "percentage B 40 0", "counts100 C 7 0",
                                      "times D 25 0", "custom_times E 5 151",
                                      "custom_us F 9 1000101", "sparse G -5 0"}),
            recorder.calls);
}

TEST_F(HistogramRecorderTest, WithoutARecorderNothingIsRecorded) {
  // The listing recorder now lives only in `listing`, which keeps recorder_ valid for the checks
  // below.
  std::unique_ptr<HistogramRecorder> listing = SetHistogramRecorder(nullptr);
  EXPECT_EQ(recorder_, listing.get());
  EXPECT_EQ(nullptr, GetHistogramRecorder());

  RecordHistogramExactLinear("A", 3, 12);
  RecordHistogramSparse("G", 1);
  RecordHistogramTimes("D", TimeDelta::FromMilliseconds(25));
  EXPECT_TRUE(recorder_->calls.empty());
}

// The installed recorder is owned where it is installed: it lives until it is replaced and the
// replaced one is dropped.
TEST_F(HistogramRecorderTest, AReplacedRecorderLivesUntilDropped) {
  bool second_destroyed = false;
  std::unique_ptr<HistogramRecorder> first =
      SetHistogramRecorder(std::make_unique<ListingRecorder>(&second_destroyed));
  EXPECT_EQ(recorder_, first.get());
  EXPECT_FALSE(destroyed_);
  first.reset();
  EXPECT_TRUE(destroyed_);
  EXPECT_FALSE(second_destroyed);
  // Uninstalling the second recorder and dropping the returned pointer is what destroys it; the
  // fixture then reinstalls its saved recorder.
  SetHistogramRecorder(nullptr).reset();
  EXPECT_TRUE(second_destroyed);
}

}  // namespace
}  // namespace base
