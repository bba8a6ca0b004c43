/*
 * Holds one annotation session in memory and keeps it in step with the output folder's lists.
 * Construction comes first, through forVideo or forPictures, which name every picture. resume then
 * marks the pictures the lists already hold as done and keeps every foreign line. The edit methods
 * change one picture's boxes, proposals and classes, and push a BoxAction for undo. finish accepts
 * a picture, writes its PNG once and calls save. save rewrites every list whole: this session's
 * pictures in order, then the kept foreign lines.
 */
#include "annotation_session.h"

#include "annotations.h"
#include "command_line.h"
#include "whole_file.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace training {
namespace {

const char* const kInfo = "info.txt";
// save writes this exact line first and resume drops a line only when it equals it, so the two
// must stay the same text.
const char* const kInfoHeader = "# cascade_annotate: picture, number of boxes, x y w h per box";
const char* const kBackground = "bg.txt";
const char* const kCorrections = "corrections.csv";
// resume skips the first line of corrections.csv without looking at it, so save must always write
// this header there.
const char* const kCorrectionsHeader = "picture,proposed,kept,moved,added,removed,proposed_boxes";

// Four numbers per box, joined by single blanks: {1,2,3,4},{5,6,7,8} gives "1 2 3 4 5 6 7 8". No
// boxes give "", which leaves the last corrections field empty and lets save leave out the blank
// in info.txt.
std::string boxNumbers(const std::vector<cv::Rect>& boxes) {
  std::string text;
  for (const cv::Rect& b : boxes)
    text += (text.empty() ? "" : " ") + std::to_string(b.x) + " " + std::to_string(b.y) + " " +
            std::to_string(b.width) + " " + std::to_string(b.height);
  return text;
}

// Reads a whole file; false when it does not exist, an error when it
// exists and cannot be read.
bool readText(const std::string& path, std::string& text, std::string& error) {
  std::error_code ec;
  // When existence cannot be checked, `ec` is dropped and the file counts as absent. `error` then
  // stays empty, and callers take an empty `error` after false to mean "no file, go on".
  if (!std::filesystem::exists(path, ec))
    return false;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  // A file that exists but cannot be opened leaves `in` failed, so it is reported rather than read
  // as empty.
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  text = all.str();
  return true;
}

// The lines of a text, without their ends (nor the '\r' of a list written
// on Windows).
std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// What a refusal to resume adds: why the session does not simply go on.
const char* const kWouldBeLost =
    ": it would be lost at the next save; correct or remove that line and run again";

// One row of corrections.csv: the picture, then five counts and the
// proposed boxes. The name is what lies before the last six fields, so a
// comma in a name written by an older session does not shift the counts.
bool parseCorrectionsRow(const std::string& line, std::string& name, SessionPicture& row) {
  std::vector<std::string> fields;
  std::istringstream cells(line);
  for (std::string f; std::getline(cells, f, ',');)
    fields.push_back(f);
  if (!line.empty() && line.back() == ',')
    fields.emplace_back();  // an empty last field: no boxes were proposed
  // The name field plus six more: "a.png,0,0,0,0,0," splits into six fields and gets a seventh
  // from the trailing comma.
  if (fields.size() < 7)
    return false;
  // Counts start six fields from the end. "a,b.png,2,1,1,0,0,1 2 3 4 5 6 7 8" has eight fields, so
  // first is 2 and the name becomes "a,b.png".
  const std::size_t first = fields.size() - 6;
  long long v[5];
  for (std::size_t k = 0; k < 5; ++k)
    if (!parseWhole(fields[first + k], v[k]) || v[k] < 0 || v[k] > (1LL << 30))
      return false;
  name = fields[0];
  for (std::size_t k = 1; k < first; ++k)
    name += "," + fields[k];
  // v[0], the number of proposed boxes, is not stored; it only checks the box numbers below. v[1]
  // to v[4] are the four edit counts in the column order of the header.
  row.edits = {static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]),
               static_cast<int>(v[4])};
  std::istringstream numbers(fields.back());
  std::vector<long long> n;
  for (std::string t; numbers >> t;) {
    long long x = 0;
    if (!parseWhole(t, x) || x < -(1LL << 30) || x > (1LL << 30))
      return false;
    n.push_back(x);
  }
  // The numbers must make whole boxes, and exactly as many as the first count: a count of 2 needs
  // eight numbers.
  if (n.size() % 4 != 0 || static_cast<long long>(n.size() / 4) != v[0])
    return false;
  for (std::size_t k = 0; k < n.size(); k += 4)
    row.proposed.emplace_back(static_cast<int>(n[k]), static_cast<int>(n[k + 1]),
                              static_cast<int>(n[k + 2]), static_cast<int>(n[k + 3]));
  return true;
}

// A copy's name for a picture of a list: its number and the file's stem,
// with what the lists cannot hold made '_'. The lists part fields at blanks
// and corrections.csv at commas; a control character would split or mark
// a line.
std::string copyName(std::size_t number, const std::string& file) {
  std::string stem = std::filesystem::path(file).stem().string();
  for (char& c : stem) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F || c == ',' || c == '"')
      c = '_';
  }
  char prefix[32];
  // The number is padded to four digits and simply grows past 9999. Because it is unique per list
  // place, two files with the same stem still get different copies.
  std::snprintf(prefix, sizeof prefix, "%04zu", number);
  return std::string("pictures/") + prefix + "-" + stem + ".png";
}

// Makes each class list as long as its boxes: boxes set by hand may come
// without their classes.
void fitLabels(SessionPicture& p) {
  // Every edit calls this first, so the index of a box is always valid in its class list.
  p.labels.resize(p.boxes.size());
  p.savedLabels.resize(p.saved.size());
  p.proposalLabels.resize(p.proposals.size());
}

} // namespace

std::string markLabel(const SessionPicture& picture, BoxRef ref) {
  const std::vector<std::string>& labels = ref.proposal ? picture.proposalLabels : picture.labels;
  return ref.index < labels.size() ? labels[ref.index] : "";
}

AnnotationSession AnnotationSession::forVideo(const std::string& dir, int frames, int every) {
  AnnotationSession s;
  s.dir_ = dir;
  // std::max keeps an `every` of zero or less from looping forever. frames 100 with every 25 gives
  // frames 0, 25, 50 and 75; frames of zero or less give no pictures.
  for (int f = 0; f < frames; f += std::max(every, 1)) {
    SessionPicture p;
    char name[64];
    std::snprintf(name, sizeof name, "pictures/frame-%06d.png", f);
    p.name = name;
    p.frame = f;
    s.pictures_.push_back(std::move(p));
  }
  return s;
}

AnnotationSession AnnotationSession::forPictures(const std::string& dir,
                                                 const std::vector<std::string>& files) {
  AnnotationSession s;
  s.dir_ = dir;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SessionPicture p;
    p.name = copyName(i + 1, files[i]);
    p.source = files[i];
    s.pictures_.push_back(std::move(p));
  }
  return s;
}

bool AnnotationSession::resume(std::string& error) {
  // Cleared so that a second resume does not write foreign lines twice.
  otherInfo_.clear();
  otherBackground_.clear();
  otherCorrections_.clear();
  otherLabels_.clear();
  std::map<std::string, std::size_t> byName;
  for (std::size_t i = 0; i < pictures_.size(); ++i)
    byName[pictures_[i].name] = i;

  std::string text;
  const std::string info = dir_ + "/" + kInfo;
  if (readText(info, text, error)) {
    const AnnotationList list = parseAnnotationList(text, "", info);
    if (!list.problems.empty()) {
      error = list.problems.front() + kWouldBeLost;
      return false;
    }
    // Parsed pictures are looked up by n + 1, so their line numbers count from 1. A raw line that
    // parsed to none of this session's pictures is kept as text.
    std::map<int, const AnnotatedPicture*> byLine;
    for (const AnnotatedPicture& a : list.pictures)
      byLine[a.line] = &a;
    const std::vector<std::string> lines = textLines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const auto read = byLine.find(static_cast<int>(n) + 1);
      const auto it = read == byLine.end() ? byName.end() : byName.find(read->second->path);
      if (it != byName.end()) {
        SessionPicture& p = pictures_[it->second];
        p.state = PictureState::Vehicles;
        // saved equals boxes, so a resumed picture shows no pending edit.
        p.boxes = p.saved = read->second->boxes;
      } else if (lines[n].find_first_not_of(" \t") != std::string::npos && lines[n] != kInfoHeader) {
        otherInfo_.push_back(lines[n]);  // another session's picture, or a note
      }
    }
  } else if (!error.empty()) {
    return false;
  }

  const std::string bg = dir_ + "/" + kBackground;
  text.clear();
  // bg.txt is read after info.txt, so a picture named in both ends as Background with no boxes.
  if (readText(bg, text, error)) {
    for (const std::string& line : textLines(text)) {
      const auto it = byName.find(line);
      if (it != byName.end()) {
        pictures_[it->second].state = PictureState::Background;
        pictures_[it->second].boxes.clear();
        pictures_[it->second].saved.clear();
      } else if (!line.empty()) {
        otherBackground_.push_back(line);  // cascade_negatives' pictures among them
      }
    }
  } else if (!error.empty()) {
    return false;
  }

  const std::string corrections = dir_ + "/" + kCorrections;
  text.clear();
  if (readText(corrections, text, error)) {
    const std::vector<std::string> lines = textLines(text);
    for (std::size_t n = 1; n < lines.size(); ++n) {
      if (lines[n].empty())
        continue;
      std::string name;
      SessionPicture row;
      if (!parseCorrectionsRow(lines[n], name, row)) {
        error = corrections + " line " + std::to_string(n + 1) +
                ": expected a picture, five counts and the proposed boxes" + kWouldBeLost;
        return false;
      }
      const auto it = byName.find(name);
      if (it == byName.end()) {
        otherCorrections_.push_back(lines[n]);
        continue;
      }
      SessionPicture& p = pictures_[it->second];
      // Such a row is dropped, since save writes corrections only for pictures that are done.
      if (p.state == PictureState::Pending)
        continue;  // a row left from a picture no longer done
      p.edits = row.edits;
      p.proposed = row.proposed;
      // Tells the rest of the session that `proposed` is already known for this picture.
      p.proposalsMade = true;
    }
  } else if (!error.empty()) {
    return false;
  }

  // Read last because each picture's classes are matched against `saved` from info.txt. A labels
  // file that exists turns labelled_ on, so save keeps it matching info.txt.
  const std::string labels = labelsPath(dir_);
  text.clear();
  if (readText(labels, text, error)) {
    std::vector<LabelledBox> rows;
    if (!parseLabels(text, labels, rows, error)) {
      error += kWouldBeLost;
      return false;
    }
    labelled_ = true;
    const LabelLookup lookup(rows);
    for (SessionPicture& p : pictures_)
      if (p.state == PictureState::Vehicles)
        p.labels = p.savedLabels = lookup.labelsOf(p.name, p.saved);
    // Rows of this session's pictures that match no box of info.txt left
    // with their boxes; those of other pictures stay.
    for (LabelledBox& row : rows)
      if (byName.count(row.picture) == 0)
        otherLabels_.push_back(std::move(row));
  } else if (!error.empty()) {
    return false;
  }
  return true;
}

std::size_t AnnotationSession::doneCount() const {
  // Counts Vehicles and Background alike as done.
  return static_cast<std::size_t>(
      std::count_if(pictures_.begin(), pictures_.end(),
                    [](const SessionPicture& p) { return p.state != PictureState::Pending; }));
}

std::size_t AnnotationSession::firstPending() const {
  for (std::size_t i = 0; i < pictures_.size(); ++i)
    if (pictures_[i].state == PictureState::Pending)
      return i;
  return pictures_.size();
}

void AnnotationSession::addBox(std::size_t i, const cv::Rect& box, const std::string& label) {
  SessionPicture& p = pictures_[i];
  fitLabels(p);
  p.boxes.push_back(box);
  p.labels.push_back(label);
  // Undo of an Add looks the box up by value, so the stored index is not used for it.
  actions_.push_back({BoxAction::Add, box, false, p.boxes.size() - 1, label});
}

bool AnnotationSession::markAt(std::size_t i, cv::Point point, BoxRef& ref) const {
  const SessionPicture& p = pictures_[i];
  const cv::Rect* best = nullptr;
  for (const bool proposal : {false, true}) {
    const std::vector<cv::Rect>& list = proposal ? p.proposals : p.boxes;
    for (std::size_t k = 0; k < list.size(); ++k)
      if (list[k].contains(point) && (!best || list[k].area() < best->area())) {
        best = &list[k];
        ref = {proposal, k};
      }
  }
  return best != nullptr;
}

bool AnnotationSession::removeBoxAt(std::size_t i, cv::Point point) {
  BoxRef ref;
  if (!markAt(i, point, ref))
    return false;
  SessionPicture& p = pictures_[i];
  fitLabels(p);
  std::vector<cv::Rect>& from = ref.proposal ? p.proposals : p.boxes;
  std::vector<std::string>& labels = ref.proposal ? p.proposalLabels : p.labels;
  const auto at = static_cast<std::ptrdiff_t>(ref.index);
  // The box and its class are recorded before erasing so that undo can put both back at the same
  // place.
  actions_.push_back({BoxAction::Remove, from[ref.index], ref.proposal, ref.index, labels[ref.index]});
  from.erase(from.begin() + at);
  labels.erase(labels.begin() + at);
  return true;
}

bool AnnotationSession::setLabel(std::size_t i, BoxRef ref, const std::string& label) {
  SessionPicture& p = pictures_[i];
  fitLabels(p);
  const std::vector<cv::Rect>& boxes = ref.proposal ? p.proposals : p.boxes;
  std::vector<std::string>& labels = ref.proposal ? p.proposalLabels : p.labels;
  if (ref.index >= boxes.size())
    return false;
  actions_.push_back(
      {BoxAction::Relabel, boxes[ref.index], ref.proposal, ref.index, labels[ref.index]});
  labels[ref.index] = label;
  return true;
}

// actions_ is not kept per picture. leave and finish clear it, so `i` must be the picture the
// actions were made on.
bool AnnotationSession::undo(std::size_t i) {
  if (actions_.empty())
    return false;
  SessionPicture& p = pictures_[i];
  fitLabels(p);
  const BoxAction a = actions_.back();
  actions_.pop_back();
  std::vector<cv::Rect>& list = a.proposal ? p.proposals : p.boxes;
  std::vector<std::string>& labels = a.proposal ? p.proposalLabels : p.labels;
  if (a.kind == BoxAction::Add) {
    const auto it = std::find(p.boxes.begin(), p.boxes.end(), a.box);
    if (it != p.boxes.end()) {
      p.labels.erase(p.labels.begin() + (it - p.boxes.begin()));
      p.boxes.erase(it);
    }
  } else if (a.kind == BoxAction::Remove) {
    // The index is clamped so the insert stays in range if the list has become shorter since the
    // removal.
    const auto at = static_cast<std::ptrdiff_t>(std::min(a.index, list.size()));
    list.insert(list.begin() + at, a.box);
    labels.insert(labels.begin() + at, a.label);
  } else if (a.index < labels.size()) {
    labels[a.index] = a.label;
  }
  return true;
}

bool AnnotationSession::finish(std::size_t i, const cv::Mat& shown, bool background,
                               std::string& error) {
  SessionPicture& p = pictures_[i];
  const std::string png = dir_ + "/" + p.name;
  std::error_code ec;
  // A PNG already in the folder is never rewritten, so a resumed picture keeps its first copy. The
  // error of create_directories is ignored, and writeWholeFile reports the failure.
  if (!std::filesystem::exists(png, ec)) {
    std::vector<unsigned char> bytes;
    if (shown.empty() || !cv::imencode(".png", shown, bytes)) {
      error = "cannot encode the picture " + png;
      return false;
    }
    std::filesystem::create_directories(std::filesystem::path(png).parent_path(), ec);
    if (!runtime::writeWholeFile(png, std::string(bytes.begin(), bytes.end()), error))
      return false;
  }
  fitLabels(p);
  // A copy for rollback: if save fails the picture returns to this state and actions_ is kept, so
  // undo still works.
  const SessionPicture before = p;
  if (background) {
    p.boxes.clear();
    p.labels.clear();
    p.state = PictureState::Background;
  } else {
    // Accepting turns the remaining proposals into boxes with their classes. A Background picture
    // drops both boxes and proposals.
    p.boxes.insert(p.boxes.end(), p.proposals.begin(), p.proposals.end());
    p.labels.insert(p.labels.end(), p.proposalLabels.begin(), p.proposalLabels.end());
    p.state = PictureState::Vehicles;
  }
  p.proposals.clear();
  p.proposalLabels.clear();
  // Edits are counted against what the detector first proposed, not against the proposals that
  // were left.
  p.edits = countBoxEdits(p.proposed, p.boxes);
  p.saved = p.boxes;
  p.savedLabels = p.labels;
  if (!save(error)) {
    p = before;
    return false;
  }
  actions_.clear();
  return true;
}

// Only `saved` and `savedLabels` reach the files, so edits on a picture not yet finished are never
// written. Pending pictures are left out.
bool AnnotationSession::save(std::string& error) const {
  std::string info = std::string(kInfoHeader) + "\n";
  std::string bg, corrections = std::string(kCorrectionsHeader) + "\n";
  std::vector<LabelledBox> labels;
  for (const SessionPicture& p : pictures_) {
    if (p.state == PictureState::Pending)
      continue;
    if (p.state == PictureState::Vehicles) {
      info += p.name + " " + std::to_string(p.saved.size());
      if (!p.saved.empty())
        info += " " + boxNumbers(p.saved);
      info += "\n";
      for (std::size_t k = 0; k < p.saved.size(); ++k)
        labels.push_back({p.name, p.saved[k], k < p.savedLabels.size() ? p.savedLabels[k] : "", 0});
    } else {
      bg += p.name + "\n";
    }
    corrections += p.name + "," + std::to_string(p.proposed.size()) + "," +
                   std::to_string(p.edits.kept) + "," + std::to_string(p.edits.moved) + "," +
                   std::to_string(p.edits.added) + "," + std::to_string(p.edits.removed) + "," +
                   boxNumbers(p.proposed) + "\n";
  }
  for (const std::string& line : otherInfo_)
    info += line + "\n";
  for (const std::string& line : otherBackground_)
    bg += line + "\n";
  for (const std::string& line : otherCorrections_)
    corrections += line + "\n";
  labels.insert(labels.end(), otherLabels_.begin(), otherLabels_.end());
  // && stops at the first file that cannot be written; the files before it are already rewritten.
  // labels.csv is written only when labelled_ is set.
  return runtime::writeWholeFile(dir_ + "/" + kInfo, info, error) &&
         runtime::writeWholeFile(dir_ + "/" + kBackground, bg, error) &&
         runtime::writeWholeFile(dir_ + "/" + kCorrections, corrections, error) &&
         (!labelled_ || writeLabels(labelsPath(dir_), labels, error));
}

std::string annotationStatusLine(std::size_t index, std::size_t count, std::size_t done,
                                 std::size_t classes) {
  // Three classes give "1-3", one class gives "1", and zero classes leave out the class part
  // entirely. The picture number is shown counting from 1.
  const std::string numbers = classes > 1 ? "1-" + std::to_string(classes) : "1";
  return "picture " + std::to_string(index + 1) + "/" + std::to_string(count) + ", " +
         std::to_string(done) + " done | " +
         (classes ? numbers + ": class, click a box then " + numbers + ": its class, " : "") +
         "drag: box, right click: remove, u: undo, Space/Enter: accept, b: back, n: no vehicle, "
         "Esc: end";
}

} // namespace training
