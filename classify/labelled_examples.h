// The examples of a labelled folder: every box of DIR/labels.csv that has
// a class, turned into a feature row from its picture as the counting run
// would see it.
#ifndef QUILLMOR_CLASSIFY_LABELLED_EXAMPLES_H
#define QUILLMOR_CLASSIFY_LABELLED_EXAMPLES_H

#include "box_features.h"
#include "class_model.h"

#include <string>

namespace classify {

// Reads DIR/labels.csv and the pictures it names, and makes feature rows
// for each box with a class: its own, then those of a few copies shifted
// and scaled by a few per cent, since the boxes a detector finds are never
// drawn as carefully as a person draws them (the rows of one box share its
// number in `groups`). Classes are in the order first met. Boxes without a
// class are skipped. False with one line in `error` naming the file when
// the labels cannot be read, a picture cannot be read, or a box lies
// outside its picture.
bool readExamples(const std::string& dir, BoxFeatures& features, Examples& examples, std::string& error);

} // namespace classify

#endif // QUILLMOR_CLASSIFY_LABELLED_EXAMPLES_H
