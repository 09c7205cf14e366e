// Writes a photograph as a grey binary PGM, the one image format the C
// client of the flat interface reads without an image library.
//   photo_to_pgm <photograph> <output.pgm>

#include <iostream>

#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: photo_to_pgm <photograph> <output.pgm>\n";
    return 2;
  }
  const cv::Mat grey = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
  if (grey.empty() || !cv::imwrite(argv[2], grey, {cv::IMWRITE_PXM_BINARY, 1})) {
    std::cerr << "cannot convert " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
