// A camera's watch over its own view: whether the picture it sends can be
// counted on. A camera left alone for months goes dark at night, gets its
// lens covered (dirt, snow, a spider web), is turned by a storm so that the
// counting lines lie across the wrong lanes, or sends one picture over and
// over; each of these still gives a count, a wrong one, unless something
// says so.
//
// The monitor is plain data in and out: it is given every frame with its
// time, keeps a few small grey pictures of its own, and every `every_s`
// seconds of video compares the view with the reference view (the one the
// counting lines were drawn on). It holds one state at a time with the time
// it began, and the history of every state the run went through, so that a
// table can say for any interval how much of it the camera was ok.
//
// The picture checked is the per-pixel median of three samples taken a
// second apart (the last one the frame of the check): a vehicle that moves
// is in at most one of them and so leaves the median, a change of the view
// is in the last two and is seen at once (one that came in the last second
// before a check, at the next).
//
// A trouble found by a check is dated from the check before, the last that
// saw the view as it was: it began somewhere in between, and every
// interval it may have touched is flagged. A trouble is over from the
// check that sees it so. Frozen and no signal are dated to the frame.
//
// States, in rising severity (an interval's worst state is the most severe
// it saw):
//   ok
//   dark       the median brightness is below `darkBelow`; nothing else is
//              judged then (a night view is flat and its features differ)
//   moved      the reference's features (taken where the three samples
//              stood still), fitted to the view's by a robust similarity
//              fit, move a counting line's end by more than `moved_px`; or
//              the view, lit about as well as the reference, has plenty of
//              features and hardly any is the reference's
//
// Following: with `follow_px` set, a move whose fit is good and that puts
// no line's end further than `follow_px` from where it was drawn is not a
// trouble but a new place for the lines: the monitor takes the fit as the
// view's transform (reference pixel -> view pixel), notes the follow, and
// the view is ok. Later checks measure a move against the lines where they
// now lie, so a second bump is followed the same way, and one that takes
// the view beyond `follow_px` from the drawn lines is moved. The reference
// view stays the one the lines were drawn on: the fit always goes from it
// to the view, and the transform replaces the last rather than adding to
// it, so small errors of successive fits never pile up.
//   blocked    the view's sharpness is far below the reference's, or most
//              of the picture is flat (a covered or misted lens)
//   frozen     a live source has sent the same picture, no change beyond
//              noise, for `frozen_s` (checked on every frame: it is cheap)
//   no signal  a live source is reconnecting
#ifndef QUILLMOR_HEALTH_VIEW_HEALTH_H
#define QUILLMOR_HEALTH_VIEW_HEALTH_H

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace health {

enum class ViewState { Ok, Dark, Moved, Blocked, Frozen, NoSignal };

// "ok", "dark", "moved", "blocked", "frozen", "no signal".
const char* stateName(ViewState state);

// The more severe of the two.
ViewState worse(ViewState a, ViewState b);

struct HealthSettings {
  double every_s = 10;     // video seconds between two checks of the view
  double darkBelow = 20;   // median brightness (0..255) below which the view is dark
  double moved_px = 8;     // largest shift of a line's end the view may show and be ok
  double frozen_s = 30;    // seconds a live source may repeat one picture
  bool live = false;       // a camera or a stream: frozen and no signal apply
  double follow_px = 0;    // a move this far at most (a line's end from where it was drawn)
                           // with a good fit is followed; 0: never
};

// The last fit of the reference view to the view: what a step that lets the
// lines follow the camera needs.
struct ViewFit {
  bool valid = false;          // a fit was made (enough matching features)
  cv::Matx23d transform = cv::Matx23d(1, 0, 0, 0, 1, 0);  // reference pixel -> view pixel (video pixels)
  int matches = 0;             // feature pairs offered to the fit
  int inliers = 0;             // pairs the fit agrees with
  double residual_px = 0;      // mean distance of the inliers from the fit, video pixels
  double largestShift_px = 0;  // of a counting line's end from where it is counted on now
  double drawnShift_px = 0;    // of a counting line's end from where it was drawn
};

// One follow of the view: the lines moved to where the fit says their road
// now lies.
struct ViewFollow {
  double time_s = 0;   // the check that followed; from its next frame the lines lie anew
  double since_s = 0;  // the check before, the last that saw the view as it was
  double shift_px = 0;        // the largest move of a line's end by this follow
  double drawnShift_px = 0;   // the largest distance of a line's end from where it was drawn
  cv::Matx23d transform;      // reference pixel -> view pixel, the lines' transform from now
  int inliers = 0;
  double residual_px = 0;
};

// What the last check measured.
struct ViewMeasures {
  double time_s = 0;                // when; 0 before the first check
  double brightness = 0;            // median grey level
  double sharpness = 0;             // Laplacian deviation over mean brightness
  double referenceSharpness = 0;
  double flatShare = 0;             // share of the picture's blocks without texture
  int features = 0;                 // of the view
  int referenceFeatures = 0;
  ViewFit fit;
  // The whole view's shift from the reference's by phase correlation of
  // their edges (video pixels), and how sure it is (the peak's share, 0..1).
  cv::Point2d edgeShift_px;
  double edgeResponse = 0;
  // Without a fit, a far edge shift is checked: the reference's features
  // found where it puts them.
  int edgePlaced = 0;
};

// One state over [start_s, end_s); the current one ends at the last frame seen.
struct StateSpan {
  ViewState state = ViewState::Ok;
  double start_s = 0;
  double end_s = 0;
};

// How an interval of video time fared: the share of it the view was ok
// (0..1) and the worst state it saw.
struct IntervalQuality {
  double quality = 1;
  ViewState worst = ViewState::Ok;
};

class ViewHealth {
public:
  // `anchors`: the ends of the counting lines (video pixels), whose shift
  // says whether the view moved. `reference`: the view the lines were drawn
  // on (8-bit, 1 or 3 channels, the size of the frames); empty: the first
  // check takes its picture as the reference. Throws std::invalid_argument
  // on settings out of range.
  ViewHealth(const HealthSettings& settings, std::vector<cv::Point2d> anchors,
             const cv::Mat& reference = {});

  // Each frame in order (8-bit, 1 or 3 channels, one size throughout), at
  // video time `time_s`. True when the state changed at this frame. Throws
  // std::runtime_error when the frame's size differs from the first one's
  // or the reference's.
  bool frame(const cv::Mat& frame, double time_s);

  // A live source is reconnecting since `time_s` (called again while it
  // still is does nothing); true when the state changed. The next frame
  // after `time_s` ends it.
  bool signalLost(double time_s);

  // The end of the run at `time_s`: the current state ends there.
  void finish(double time_s);

  ViewState state() const { return history_.back().state; }
  double since_s() const { return history_.back().start_s; }
  // Every state in order, the last one the current.
  const std::vector<StateSpan>& history() const { return history_; }
  const ViewMeasures& measures() const { return measures_; }

  // The share of the whole run the view was ok (1 before any time passed),
  // spans forgotten included.
  double okShare() const;
  // Spans no longer in history(), the oldest, forgotten.
  std::size_t spansForgotten() const { return spansForgotten_; }

  // The latest follows, at most kMaxFollows, in order; the last one's
  // transform is the view's (identity before the first).
  const std::vector<ViewFollow>& follows() const { return follows_; }
  // Follows no longer in follows(), the oldest, forgotten.
  std::size_t followsForgotten() const { return followsForgotten_; }
  const cv::Matx23d& transform() const { return transform_; }

  // The counting lines changed while the view is followed: `anchors` are
  // their ends in reference pixels (the lines as drawn on the view now,
  // taken back through transform()).
  void setAnchors(std::vector<cv::Point2d> anchors) { anchors_ = std::move(anchors); }

  // The counting lines were drawn anew on the view as it is now, whose ends
  // are `anchors`. While the view is ok or moved, that view becomes the
  // reference: the next check takes it afresh (reference() is empty until
  // then), the transform is the identity again and a moved view is ok from
  // the last frame seen, the lines lying where they were drawn; returns
  // true. While the view cannot be judged (dark, blocked, frozen, no
  // signal) a reference taken now would be a poor one: it returns false
  // and changes nothing, and the caller gives the anchors as setAnchors
  // takes them.
  bool redrawn(std::vector<cv::Point2d> anchors);

  // The reference view (grey, video size) once taken; empty before. True
  // from the check that took it, for the caller to save it.
  const cv::Mat& reference() const { return referenceFull_; }

  // The share of [start_s, end_s) the view was ok, up to the last frame
  // seen, and the worst state in it. An interval not seen at all is ok.
  IntervalQuality quality(double start_s, double end_s) const;

  // Spans kept at most: a camera whose state flaps for months forgets the
  // oldest (whose intervals have long been written).
  static constexpr std::size_t kMaxSpans = 10000;
  // Follows kept at most, likewise (the view's transform is kept apart).
  static constexpr std::size_t kMaxFollows = 500;

private:
  void sample(const cv::Mat& frame);
  bool frozenCheck(const cv::Mat& frame, double time_s);
  ViewState check(double time_s);
  void takeReference(const cv::Mat& grey, const cv::Mat& still);
  double sharpnessOf(const cv::Mat& grey, double* flatShare);
  void edgesOf(const cv::Mat& grey, cv::Mat& edges);
  ViewFit fitToReference(const cv::Mat& grey, int& features);
  bool followable(const ViewFit& fit) const;
  // How far `transform` (reference pixel -> view pixel) puts the lines'
  // ends (the picture's corners without lines) from where they are counted
  // now, and from where they were drawn, at most.
  std::pair<double, double> shiftsOf(const cv::Matx23d& transform) const;
  // How many of the reference's features the view has where `transform`
  // (video pixels) puts them.
  int placedBy(const cv::Matx23d& transform) const;
  bool enter(ViewState state, double time_s);

  HealthSettings settings_;
  std::vector<cv::Point2d> anchors_;
  cv::Size size_;
  double scale_ = 1;           // working pictures are the frames times this
  double sampleStep_s_ = 1;
  double nextSample_s_ = 0;
  double nextCheck_s_ = 0;
  double lastTime_s_ = 0;
  double lastCheck_s_ = 0;
  int samplesDue_ = 0;         // of the three samples of the next check
  bool seenFrame_ = false;
  ViewState viewed_ = ViewState::Ok;  // what the last check found

  // Samples round a ring, and the working pictures: made once, reused.
  std::array<cv::Mat, 3> samples_, levelled_;
  int samplesTaken_ = 0;
  cv::Mat grey_, small_, low_, high_, range_, still_, median_, half_, laplacian_;
  cv::Mat sway_, spread_, reach_;  // the still mask's neighbourhood and its work
  cv::Mat referenceEdges_, edges_, gradX_, gradY_, window_;
  // The frozen check: a sparse copy of the picture when it last changed.
  cv::Mat sparse_, anchorSparse_, sparseDiff_;
  double changed_s_ = 0;
  bool frozen_ = false;
  bool lost_ = false;
  double lostAt_s_ = 0;

  cv::Mat referenceFull_, reference_;
  double referenceSharpness_ = 0;
  double referenceBrightness_ = 0;
  std::vector<cv::KeyPoint> referencePoints_, points_;
  cv::Mat referenceDescriptors_, descriptors_;
  cv::Ptr<cv::ORB> orb_;
  cv::Ptr<cv::BFMatcher> matcher_;
  std::vector<std::vector<cv::DMatch>> knn_;
  std::vector<const cv::DMatch*> best_;

  ViewMeasures measures_;
  std::vector<StateSpan> history_;
  // Seconds of every span that ended, and of those ok: the whole run's,
  // however many spans were forgotten.
  double ended_s_ = 0, endedOk_s_ = 0;
  std::size_t spansForgotten_ = 0;
  cv::Matx23d transform_ = cv::Matx23d(1, 0, 0, 0, 1, 0);
  std::vector<ViewFollow> follows_;
  std::size_t followsForgotten_ = 0;
};

// One line saying the current state, since when and what was measured:
// "view blocked from 40.0 s (sharpness 0.004, the reference view's 0.210;
// 93% of the picture flat)".
std::string stateLine(const ViewHealth& health);

} // namespace health

#endif // QUILLMOR_HEALTH_VIEW_HEALTH_H
