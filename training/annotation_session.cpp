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
const char* const kBackground = "bg.txt";
const char* const kCorrections = "corrections.csv";
const char* const kCorrectionsHeader = "picture,proposed,kept,moved,added,removed,proposed_boxes";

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
  if (!std::filesystem::exists(path, ec))
    return false;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  text = all.str();
  return true;
}

// The rows of corrections.csv; a row that cannot be read is left out.
void parseCorrections(const std::string& text, std::map<std::string, SessionPicture>& rows) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string f; std::getline(cells, f, ',');)
      fields.push_back(f);
    if (fields.size() < 6)
      continue;
    long long v[5];
    bool ok = true;
    for (int k = 0; k < 5; ++k)
      ok = ok && parseWhole(fields[static_cast<std::size_t>(k) + 1], v[k]) && v[k] >= 0;
    if (!ok)
      continue;
    SessionPicture& p = rows[fields[0]];
    p.edits = {static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]),
               static_cast<int>(v[4])};
    std::istringstream numbers(fields.size() > 6 ? fields[6] : "");
    for (int x, y, w, h; numbers >> x >> y >> w >> h;)
      p.proposed.emplace_back(x, y, w, h);
    p.proposalsMade = true;
  }
}

} // namespace

AnnotationSession AnnotationSession::forVideo(const std::string& dir, int frames, int every) {
  AnnotationSession s;
  s.dir_ = dir;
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
    char number[32];
    std::snprintf(number, sizeof number, "%04zu", i + 1);
    p.name = std::string("pictures/") + number + "-" +
             std::filesystem::path(files[i]).stem().string() + ".png";
    p.source = files[i];
    s.pictures_.push_back(std::move(p));
  }
  return s;
}

bool AnnotationSession::resume(std::string& error) {
  std::map<std::string, std::size_t> byName;
  for (std::size_t i = 0; i < pictures_.size(); ++i)
    byName[pictures_[i].name] = i;
  std::string text;
  const std::string info = dir_ + "/" + kInfo;
  if (readText(info, text, error)) {
    for (const AnnotatedPicture& a : parseAnnotationList(text, "", info).pictures) {
      const auto it = byName.find(a.path);
      if (it == byName.end())
        continue;
      SessionPicture& p = pictures_[it->second];
      p.state = PictureState::Vehicles;
      p.boxes = p.saved = a.boxes;
    }
  } else if (!error.empty()) {
    return false;
  }
  const std::string bg = dir_ + "/" + kBackground;
  text.clear();
  if (readText(bg, text, error)) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const auto it = byName.find(line);
      if (it != byName.end()) {
        pictures_[it->second].state = PictureState::Background;
        pictures_[it->second].boxes.clear();
        pictures_[it->second].saved.clear();
      }
    }
  } else if (!error.empty()) {
    return false;
  }
  const std::string corrections = dir_ + "/" + kCorrections;
  text.clear();
  if (readText(corrections, text, error)) {
    std::map<std::string, SessionPicture> rows;
    parseCorrections(text, rows);
    for (auto& [name, row] : rows) {
      const auto it = byName.find(name);
      if (it == byName.end() || pictures_[it->second].state == PictureState::Pending)
        continue;
      SessionPicture& p = pictures_[it->second];
      p.edits = row.edits;
      p.proposed = row.proposed;
      p.proposalsMade = true;
    }
  } else if (!error.empty()) {
    return false;
  }
  return true;
}

std::size_t AnnotationSession::doneCount() const {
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

void AnnotationSession::addBox(std::size_t i, const cv::Rect& box) {
  SessionPicture& p = pictures_[i];
  p.boxes.push_back(box);
  actions_.push_back({BoxAction::Add, box, false, p.boxes.size() - 1});
}

bool AnnotationSession::removeBoxAt(std::size_t i, cv::Point point) {
  SessionPicture& p = pictures_[i];
  // The smallest box holding the point: a person aims at the one inside.
  std::vector<cv::Rect>* from = nullptr;
  std::size_t index = 0;
  for (std::vector<cv::Rect>* list : {&p.boxes, &p.proposals})
    for (std::size_t k = 0; k < list->size(); ++k) {
      const cv::Rect& b = (*list)[k];
      if (b.contains(point) && (!from || b.area() < (*from)[index].area())) {
        from = list;
        index = k;
      }
    }
  if (!from)
    return false;
  actions_.push_back({BoxAction::Remove, (*from)[index], from == &p.proposals, index});
  from->erase(from->begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool AnnotationSession::undo(std::size_t i) {
  if (actions_.empty())
    return false;
  SessionPicture& p = pictures_[i];
  const BoxAction a = actions_.back();
  actions_.pop_back();
  if (a.kind == BoxAction::Add) {
    const auto it = std::find(p.boxes.begin(), p.boxes.end(), a.box);
    if (it != p.boxes.end())
      p.boxes.erase(it);
  } else {
    std::vector<cv::Rect>& list = a.proposal ? p.proposals : p.boxes;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(a.index, list.size())), a.box);
  }
  return true;
}

bool AnnotationSession::finish(std::size_t i, const cv::Mat& shown, bool background,
                               std::string& error) {
  SessionPicture& p = pictures_[i];
  const std::string png = dir_ + "/" + p.name;
  std::error_code ec;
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
  const SessionPicture before = p;
  if (background) {
    p.boxes.clear();
    p.proposals.clear();
    p.state = PictureState::Background;
  } else {
    p.boxes.insert(p.boxes.end(), p.proposals.begin(), p.proposals.end());
    p.proposals.clear();
    p.state = PictureState::Vehicles;
  }
  p.edits = countBoxEdits(p.proposed, p.boxes);
  p.saved = p.boxes;
  if (!save(error)) {
    p = before;
    return false;
  }
  actions_.clear();
  return true;
}

bool AnnotationSession::save(std::string& error) const {
  std::string info = "# cascade_annotate: picture, number of boxes, x y w h per box\n";
  std::string bg, corrections = std::string(kCorrectionsHeader) + "\n";
  for (const SessionPicture& p : pictures_) {
    if (p.state == PictureState::Pending)
      continue;
    if (p.state == PictureState::Vehicles) {
      info += p.name + " " + std::to_string(p.saved.size());
      if (!p.saved.empty())
        info += " " + boxNumbers(p.saved);
      info += "\n";
    } else {
      bg += p.name + "\n";
    }
    corrections += p.name + "," + std::to_string(p.proposed.size()) + "," +
                   std::to_string(p.edits.kept) + "," + std::to_string(p.edits.moved) + "," +
                   std::to_string(p.edits.added) + "," + std::to_string(p.edits.removed) + "," +
                   boxNumbers(p.proposed) + "\n";
  }
  return runtime::writeWholeFile(dir_ + "/" + kInfo, info, error) &&
         runtime::writeWholeFile(dir_ + "/" + kBackground, bg, error) &&
         runtime::writeWholeFile(dir_ + "/" + kCorrections, corrections, error);
}

std::string annotationStatusLine(std::size_t index, std::size_t count, std::size_t done) {
  return "picture " + std::to_string(index + 1) + "/" + std::to_string(count) + ", " +
         std::to_string(done) + " done | drag: box, right click: remove, u: undo, "
         "Space/Enter: accept, b: back, n: no vehicle, Esc: end";
}

} // namespace training
