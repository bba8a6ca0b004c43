/*
 * Reads annotation lists in the info format and works on the boxes they hold. readAnnotationList
 * loads a file whole and passes its text, with the list's parent folder, to parseAnnotationList,
 * which resolves each picture path against that folder through listPath. A malformed line does not
 * fail the read: it is dropped and described in `problems`, and the program overload prints each
 * such line as skipped. keepClass narrows a parsed list to the boxes that a labels file gives one
 * class, resolving the label rows' paths the same way so they match the list's paths. boxProblem
 * tells whether a box lies inside a picture.
 */
#include "annotations.h"

#include "command_line.h"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

namespace training {
namespace {

// A path of a list in `folder`, as the program opens it.
std::string listPath(const std::string& folder, const std::string& path) {
  // Absolute paths, and any path when the folder is "", stay as written; otherwise the path is
  // joined to the folder, e.g. "/data/set" and "pics/a.jpg" give "/data/set/pics/a.jpg".
  const std::filesystem::path file(path);
  return file.is_absolute() || folder.empty() ? path
                                              : (std::filesystem::path(folder) / file).string();
}

} // namespace

bool readAnnotationList(const std::string& program, const std::string& path,
                        AnnotationList& list, std::ostream& err) {
  std::string error;
  // The string overload does all the reading; this one only turns its outcome into lines on `err`,
  // and still returns true when some lines were skipped.
  if (!readAnnotationList(path, list, error)) {
    err << program << ": " << error << std::endl;
    return false;
  }
  for (const std::string& problem : list.problems)
    err << program << ": " << problem << " (line skipped)" << std::endl;
  return true;
}

AnnotationList parseAnnotationList(const std::string& text, const std::string& folder,
                                   const std::string& name) {
  AnnotationList list;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // Blank and comment lines are counted too, so the numbers match the lines of the file.
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r')
      line.pop_back(); // lists written on Windows
    // Fields are split on any run of blanks or tabs, so leading blanks do not matter, and a
    // picture path holding a blank splits into two fields and fails the count.
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string t; fields >> t;)
      tokens.push_back(t);
    // A token read with >> is never empty, so tokens[0][0] is its first character.
    if (tokens.empty() || tokens[0][0] == '#')
      continue;
    const std::string where = name + " line " + std::to_string(number) + ": ";
    long long count = 0;
    // The count must be a whole number that parseWhole accepts and must not be negative; "two" and
    // "-1" both end up here.
    if (tokens.size() < 2 || !parseWhole(tokens[1], count) || count < 0) {
      list.problems.push_back(where + "expected a picture path and a box count");
      continue;
    }
    // A count beyond the numbers given cannot fit the line; it is refused
    // before 4 * count is worked out, which could overflow.
    const long long given = static_cast<long long>(tokens.size()) - 2;
    if (count > given) {
      list.problems.push_back(where + "says " + tokens[1] + " boxes but gives only " +
                              std::to_string(given) + " numbers after the count (4 a box)");
      continue;
    }
    // e.g. "a.jpg 2 1 2 3 4": given is 4, count is 2, and 4 is not 8, so the line is dropped.
    if (given != 4 * count) {
      list.problems.push_back(where + "says " + tokens[1] + " boxes but gives " +
                              std::to_string(tokens.size() - 2) +
                              " numbers after the count instead of " +
                              std::to_string(4 * count));
      continue;
    }
    AnnotatedPicture picture;
    picture.line = number;
    picture.path = listPath(folder, tokens[0]);
    std::string bad;
    // Stops at the first bad number or box; the whole line is then dropped, keeping none of its
    // boxes.
    for (long long b = 0; b < count && bad.empty(); ++b) {
      long long v[4];
      for (int k = 0; k < 4; ++k) {
        const std::string& t = tokens[2 + 4 * b + k];
        // The bound of 2^30 either way means the casts to int below keep each value exactly.
        if (!parseWhole(t, v[k]) || v[k] < -(1LL << 30) || v[k] > (1LL << 30))
          bad = "\"" + t + "\" is not a whole pixel position or size";
      }
      // A size of 0 or a negative one, such as "-8", is refused here.
      if (bad.empty() && (v[2] < 1 || v[3] < 1))
        bad = "box " + std::to_string(b + 1) + " has a width or height below 1";
      if (bad.empty())
        picture.boxes.emplace_back(static_cast<int>(v[0]), static_cast<int>(v[1]),
                                   static_cast<int>(v[2]), static_cast<int>(v[3]));
    }
    if (!bad.empty()) {
      list.problems.push_back(where + bad);
      continue;
    }
    list.pictures.push_back(std::move(picture));
  }
  return list;
}

bool readAnnotationList(const std::string& path, AnnotationList& list, std::string& error) {
  std::error_code ec;
  // A folder gets its own message, separate from one that cannot be opened.
  if (std::filesystem::is_directory(path, ec)) {
    error = "the annotation list " + path + " is a folder, not a file";
    return false;
  }
  // Binary mode keeps the bytes as in the file; the parser strips a trailing '\r' itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open the annotation list " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only a failed read is an error; an empty file gives an empty list.
  if (in.bad()) {
    error = "cannot read the annotation list " + path;
    return false;
  }
  // A bare "info.txt" has an empty parent, so its picture paths stay as written.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  list = parseAnnotationList(text.str(), folder, path);
  return true;
}

std::size_t keepClass(AnnotationList& list, const std::string& folder,
                      const std::vector<LabelledBox>& labels, const std::string& label) {
  // A copy, so the caller's rows keep their paths; resolved like the list's paths so that lookups
  // by picture.path find them.
  std::vector<LabelledBox> rows = labels;
  for (LabelledBox& row : rows)
    row.picture = listPath(folder, row.picture);
  const LabelLookup lookup(rows);
  std::size_t kept = 0;
  std::vector<AnnotatedPicture> pictures;
  for (AnnotatedPicture& picture : list.pictures) {
    // `classes` is indexed by box, in the order of picture.boxes.
    const std::vector<std::string> classes = lookup.labelsOf(picture.path, picture.boxes);
    std::vector<cv::Rect> boxes;
    for (std::size_t b = 0; b < picture.boxes.size(); ++b)
      if (classes[b] == label)
        boxes.push_back(picture.boxes[b]);
    // A picture with no box of `label` is dropped, so the list can shrink.
    if (boxes.empty())
      continue;
    kept += boxes.size();
    picture.boxes = std::move(boxes);
    pictures.push_back(std::move(picture));
  }
  list.pictures = std::move(pictures);
  return kept;
}

std::string boxProblem(const cv::Rect& box, cv::Size size) {
  // In 64 bits: a box far out must not wrap round into the picture.
  const long long right = static_cast<long long>(box.x) + box.width;
  const long long bottom = static_cast<long long>(box.y) + box.height;
  if (box.x < 0 || box.y < 0 || right > size.width || bottom > size.height)
    return "reaches outside the " + std::to_string(size.width) + " x " +
           std::to_string(size.height) + " picture";
  return "";
}

} // namespace training
