// Text as people write it: reading with a format, the loader's report, writing.
#include <string>
#include <string_view>

#include "Velkar/Matrix.h"

namespace velkar {

namespace {

void setNotImplemented(Matrix::TextError* error) {
    if (error == nullptr) return;
    *error = Matrix::TextError{};
    error->kind = Matrix::TextError::Kind::cannotRead;
    error->message = "not implemented";
}

}  // namespace

MatrixPtr Matrix::readText(const std::string&, const TextFormat&, TextError* error) {
    setNotImplemented(error);
    return nullptr;
}

MatrixPtr Matrix::readTextFromString(std::string_view, const TextFormat&, TextError* error) {
    setNotImplemented(error);
    return nullptr;
}

MatrixPtr Matrix::initWithContentsFromFile(const std::string& path, LoadReport& report) {
    report = LoadReport{};
    MatrixPtr result = initWithContentsFromFile(path);
    if (!result) setNotImplemented(&report.error);
    return result;
}

MatrixPtr Matrix::initWithContentsFromString(std::string_view, LoadReport& report) {
    report = LoadReport{};
    setNotImplemented(&report.error);
    return nullptr;
}

std::string Matrix::toText(const TextFormat&) const {
    return {};
}

bool Matrix::writeText(const std::string&, const TextFormat&, TextError* error) const {
    if (error != nullptr) {
        *error = TextError{};
        error->kind = TextError::Kind::cannotWrite;
        error->message = "not implemented";
    }
    return false;
}

}  // namespace velkar

namespace velkar {

MatrixPtr Matrix::readText(const std::string& path) {
    return readText(path, TextFormat{});
}

MatrixPtr Matrix::readTextFromString(std::string_view text) {
    return readTextFromString(text, TextFormat{});
}

std::string Matrix::toText() const {
    return toText(TextFormat{});
}

bool Matrix::writeText(const std::string& path) const {
    return writeText(path, TextFormat{});
}

}  // namespace velkar
