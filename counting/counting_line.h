// Counting lines: the segments across the road that vehicles are counted on,
// how they are read from the command line, and which side of one a point is.
#ifndef QUILLMOR_COUNTING_COUNTING_LINE_H
#define QUILLMOR_COUNTING_COUNTING_LINE_H

#include <opencv2/core.hpp>

#include <string>
#include <variant>
#include <vector>

namespace counting {

// A segment from `a` to `b` in the video's own pixel coordinates. Crossing
// from the side where side() > 0 to the side where it is < 0 is "in".
struct CountingLine {
  std::string name;
  cv::Point2d a, b;
};

// No end of a line lies further than this from the picture's origin, in
// pixels: far beyond any video, and small enough that a line's arithmetic
// stays exact.
constexpr double kMaxLineCoordinate = 100000;

// Reads "X1,Y1,X2,Y2[,NAME]" (numbers may have decimals; white space around
// them is allowed). `index` counts the lines from 1 and names a line given
// without a name "line<index>". On failure the result is a message that
// begins `--line "TEXT": ` and says what is wrong (wrong count of numbers, a
// value that is not a finite number or lies beyond kMaxLineCoordinate, both
// ends the same point, an empty name).
std::variant<CountingLine, std::string> parseLine(const std::string& text, int index);

// The one rule for a set of lines, wherever they come from (the command
// line, the station's configuration, its line editor, a reload): each reads
// with parseLine, its name is at most 64 bytes without control characters
// (it is a CSV field, a database value and a label on the page), and no two
// share a name (the outputs tell lines apart by name alone). Fills `lines`
// with those that read; one message per problem, empty when all are sound.
std::vector<std::string> parseLines(const std::vector<std::string>& texts,
                                    std::vector<CountingLine>& lines);

// A message when an end of `line` lies further outside a `frame`-sized
// picture than the picture's own width (left and right) or height (above
// and below): such a line was meant for another view or is a slip. Empty
// when the line is within reach; a line outside the picture but near it is
// allowed (see touchesFrame).
std::string placementProblem(const CountingLine& line, cv::Size frame);

// The line used when none is given: across the middle of a `frame`-sized
// picture, from (0, H/2) to (W, H/2), named "line1".
CountingLine defaultLine(cv::Size frame);

// (B - A) x (P - A) for the line's ends A, B: positive on one side, negative
// on the other, 0 on the line; its size is the distance from the line times
// the line's length.
double side(const CountingLine& line, cv::Point2d p);

// The length of the segment, in pixels.
double length(const CountingLine& line);

// True when some part of the segment lies inside a picture of `frame` size
// (edges included).
bool touchesFrame(const CountingLine& line, cv::Size frame);

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNTING_LINE_H
