// cascade_train end to end: short trainings on a small synthetic set whose
// cascades load in the detector and find the motif, the same cascade for
// any thread count, memory budget or interruption, and one clear line with
// status 1 for each kind of bad input.
#include "cascade_search.h"
#include "process.h"
#include "test_support.h"
#include "trainer_fixtures.h"
#include "vec_file.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/objdetect.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using support::Outcome;

// Runs cascade_train in the running test's scratch folder with `args`, the
// arguments as a person types them, split at spaces (none of them holds one).
Outcome train(const std::string& args) {
  std::vector<std::string> argv{CASCADE_TRAIN_PATH};
  std::istringstream words(args);
  for (std::string word; words >> word;)
    argv.push_back(word);
  return support::run(argv, {}, support::Seconds(300));
}

// The shared training set: 16x16 motif samples and background pictures.
class CascadeTrain : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    set_ = support::scratchDir() + "/set";
    std::filesystem::create_directories(set_);
    std::string error;
    ASSERT_TRUE(training::writeVecFile(set_ + "/pos.vec",
                                       fixtures::motifSamples(330, cv::Size(16, 16), 1),
                                       cv::Size(16, 16), error));
    fixtures::writeBackgrounds(set_, 25, cv::Size(160, 120), 2);
  }
  static std::string set_;

  std::string base(const std::string& data, int stages) const {
    return "-data " + data + " -vec " + set_ + "/pos.vec -bg " + set_ +
           "/bg.txt -numPos 300 -numNeg 600 -w 16 -h 16 -numStages " + std::to_string(stages);
  }
};
std::string CascadeTrain::set_;

TEST_F(CascadeTrain, CascadesLoadAndFindTheMotif) {
  cv::RNG rng(21);
  cv::Mat scene = fixtures::backgroundPicture(cv::Size(240, 180), rng);
  // A sample of the motif not trained on, three times the sample size.
  const cv::Rect motif(90, 60, 48, 48);
  fixtures::motifSamples(1, motif.size(), 99)[0].copyTo(scene(motif));
  for (const char* kind : {"-featureType HAAR", "-featureType LBP", "-featureType HAAR -mode ALL -maxDepth 2"}) {
    SCOPED_TRACE(kind);
    const std::string data = std::string("out") + std::to_string(std::rand());
    const Outcome o = train(base(data, 10) + " " + kind);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("stage 0: "), std::string::npos) << o.out;
    cv::CascadeClassifier classifier;
    std::string problem;  // the trainer's cascades pass the cascade check
    ASSERT_TRUE(detection::loadCascade(classifier, support::scratchDir() + "/" + data +
                                                       "/cascade.xml", &problem))
        << problem;
    std::vector<cv::Rect> found;
    classifier.detectMultiScale(scene, found, 1.1, 2);
    // Found: a detection around the motif's centre, of about its size.
    const cv::Point centre(motif.x + motif.width / 2, motif.y + motif.height / 2);
    std::ostringstream seen;
    bool hit = false;
    for (const cv::Rect& r : found) {
      seen << " " << r;
      hit = hit || (r.contains(centre) && r.width >= motif.width * 3 / 4 &&
                    r.width <= motif.width * 3 / 2);
    }
    EXPECT_TRUE(hit) << "found" << seen.str() << "\n" << o.out;
  }
}

TEST_F(CascadeTrain, SameCascadeForAnyThreadsBufferOrResume) {
  namespace fs = std::filesystem;
  const std::string dir = support::scratchDir();
  const Outcome one = train(base("one", 10) + " -numThreads 1");
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(train(base("two", 10) + " -numThreads 2").status, 0);
  // No room for a table: every value computed again at every search.
  ASSERT_EQ(train(base("small", 10) + " -precalcValBufSize 0 -precalcIdxBufSize 0").status, 0);
  // A run stopped after its first two stages, then run again.
  fs::copy(dir + "/one", dir + "/resumed");
  fs::remove(dir + "/resumed/cascade.xml");
  int removed = 0;
  for (int k = 2; fs::remove(dir + "/resumed/stage" + std::to_string(k) + ".xml"); ++k)
    ++removed;
  ASSERT_GE(removed, 1) << one.out;
  const Outcome again = train(base("resumed", 10));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("resuming after stage 1"), std::string::npos) << again.out;
  const std::string reference = support::readFile(dir + "/one/cascade.xml");
  ASSERT_FALSE(reference.empty());
  for (const char* other : {"two", "small", "resumed"})
    EXPECT_EQ(support::readFile(dir + "/" + other + "/cascade.xml"), reference) << other;
}

TEST_F(CascadeTrain, EarlyStopsWriteTheFinishedStages) {
  const std::string dir = support::scratchDir();
  // One small picture: enough windows for the first stage only.
  std::filesystem::create_directories(dir + "/few");
  cv::RNG rng(4);
  cv::imwrite(dir + "/few/only.png", fixtures::backgroundPicture(cv::Size(48, 40), rng));
  std::ofstream(dir + "/few/bg.txt") << "only.png\n";
  const Outcome o = train("-data out -vec " + set_ + "/pos.vec -bg few/bg.txt -numPos 300 "
                          "-numNeg 300 -w 16 -h 16 -numStages 5");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("the background pictures ran out"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("finished stage"), std::string::npos) << o.out;
  cv::CascadeClassifier classifier;
  EXPECT_TRUE(classifier.load(dir + "/out/cascade.xml"));
}

TEST_F(CascadeTrain, BadInputGivesOneLineAndStatusOne) {
  const std::string dir = support::scratchDir();
  std::filesystem::create_directories(dir + "/bad");
  std::ofstream(dir + "/bad/unreadable.txt") << "nothing.png\n# a comment\n\nbroken.png\n";
  support::writeFile(dir + "/bad/broken.png", "not a picture");
  std::ofstream(dir + "/bad/small.txt") << "tiny.png\n";
  cv::imwrite(dir + "/bad/tiny.png", cv::Mat(10, 10, CV_8UC1, cv::Scalar(3)));
  const std::string vec = " -vec " + set_ + "/pos.vec";
  const std::string bg = " -bg " + set_ + "/bg.txt";
  const std::string rest = " -numPos 300 -numNeg 100 -numStages 2";
  struct Case {
    std::string args, says;
  };
  const std::vector<Case> cases = {
      {"-data d -vec missing.vec" + bg + " -w 16 -h 16" + rest, "missing.vec"},
      {"-data d" + vec + bg + " -w 20 -h 20" + rest, "holds samples of 256 pixels"},
      {"-data d" + vec + bg + " -w 16 -h 16 -numPos 330 -numStages 10",
       "needs about 345: lower -numPos to 315"},
      {"-data d" + vec + " -bg missing.txt -w 16 -h 16" + rest, "missing.txt"},
      {"-data d" + vec + " -bg bad/unreadable.txt -w 16 -h 16" + rest,
       "none of the 2 background pictures"},
      {"-data d" + vec + " -bg bad/small.txt -w 16 -h 16" + rest, "smaller than the 16x16"},
      {"-data d" + vec + bg + " -w 2 -h 2" + rest, "below the smallest"},
      {"-data d" + vec + bg + " -w 400 -h 400" + rest, "too large a window"},
      {"-data /proc/no/such" + vec + bg + " -w 16 -h 16" + rest,
       "cannot make the training folder /proc/no/such"},
      {"-data d" + vec + bg + " -w 16 -h 16 -numPos many", "-numPos \"many\""},
      {"-data d" + vec + bg + " -w 16 -h 16 -featureType SIFT", "-featureType \"SIFT\""},
      {"-data d" + vec + bg + " -w 16 -h 16 -colour red", "unknown argument \"-colour\""},
      {vec + bg + " -w 16 -h 16", "-data is required"},
  };
  for (const Case& c : cases) {
    const Outcome o = train(c.args);
    EXPECT_EQ(o.status, 1) << c.args;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.args << "\n" << o.err;
  }
  // A folder trained with other parameters.
  ASSERT_EQ(train("-data kept" + vec + bg + " -w 16 -h 16 -numPos 100 -numNeg 100 -numStages 1")
                .status,
            0);
  const Outcome other =
      train("-data kept" + vec + bg + " -w 16 -h 16 -numPos 120 -numNeg 100 -numStages 2");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("kept was trained with -numPos 100, not 120"), std::string::npos)
      << other.err;
}

TEST_F(CascadeTrain, SomeUnreadableBackgroundsAreNamedAndPassedOver) {
  // A missing picture is named when the list is read; one whose header is
  // sound but which does not decode (a frame header and no picture data)
  // when the search first comes to it.
  const std::string dir = support::scratchDir();
  const char hollow[] = "\xff\xd8\xff\xc0\x00\x0b\x08\x00\x40\x00\x40\x01\x01\x11\x00\xff\xd9";
  support::writeFile(dir + "/hollow.jpg", std::string(hollow, sizeof hollow - 1));
  std::ofstream list(dir + "/mixed.txt");
  list << "hollow.jpg\n" << set_ << "/bg0.png\n" << "gone.png\n" << set_ << "/bg1.png\n";
  list.close();
  const Outcome o = train("-data out -vec " + set_ + "/pos.vec -bg mixed.txt -w 16 -h 16 "
                          "-numPos 100 -numNeg 100 -numStages 1");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("cannot read the background picture"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("gone.png"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("hollow.jpg; going on without it"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
}

// Two runs on one folder would write the same stage files: the second is
// refused while the first holds the folder's lock, and a lock file left by a
// run that has ended does not block.
TEST_F(CascadeTrain, OneRunAtATimeOnAFolder) {
  namespace fs = std::filesystem;
  const std::string dir = support::scratchDir();
  fs::create_directories(dir + "/busy");
  const std::string lockPath = dir + "/busy/cascade_train.lock";
  // Held here as a running cascade_train holds it.
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(held, "4242\n", 5), 5);
  const Outcome refused = train(base("busy", 1));
  ::close(held);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "cascade_train: the training folder busy is in use by another "
                         "cascade_train (process 4242); wait for it to finish or use another "
                         "-data folder\n");
  EXPECT_FALSE(fs::exists(dir + "/busy/params.xml"));
  // The holder has ended; its file, naming it, is still there.
  ASSERT_TRUE(fs::exists(lockPath));
  const Outcome after = train(base("busy", 1));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(fs::exists(dir + "/busy/cascade.xml"));
  EXPECT_FALSE(fs::exists(lockPath));  // a run that ends cleanly takes its lock file away
}

// Resuming walks the stored stages' trees: a stage file whose node is its own
// child is refused, naming the file and the node, instead of looping for ever.
TEST_F(CascadeTrain, ResumingRefusesADamagedStageFile) {
  const std::string dir = support::scratchDir();
  const Outcome first = train(base("hurt", 1));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string stage = dir + "/hurt/stage0.xml";
  std::string text = support::readFile(stage);
  // The first stump "0 -1 F T" becomes "1 -1 F T 1 -2 F T", with a third leaf.
  const std::size_t nodesAt = text.find("<internalNodes>") + std::string("<internalNodes>").size();
  const std::size_t nodesEnd = text.find("</internalNodes>", nodesAt);
  std::istringstream stump(text.substr(nodesAt, nodesEnd - nodesAt));
  std::string left, right, feature, threshold;
  ASSERT_TRUE(stump >> left >> right >> feature >> threshold);
  const std::string rest = " " + feature + " " + threshold + " ";
  text.replace(nodesAt, nodesEnd - nodesAt, "1 -1" + rest + "1 -2" + rest);
  const std::size_t leavesEnd = text.find("</leafValues>");
  ASSERT_NE(leavesEnd, std::string::npos);
  text.insert(leavesEnd, " 0.5 ");
  support::writeFile(stage, text);
  const Outcome resumed = train(base("hurt", 2));
  EXPECT_EQ(resumed.status, 1);
  EXPECT_EQ(resumed.err, "cascade_train: the stage file hurt/stage0.xml is damaged (weak "
                         "classifier 0, node 1: its left child points back to node 1 (a child "
                         "must come later in the tree, or the search never ends)); delete it to "
                         "train that stage again\n");
}

} // namespace
