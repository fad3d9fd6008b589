/*
 * Stores the message given at construction and returns copies of it.
 */
#include "WqnCliException.h"

WqnCliException::WqnCliException(const std::string &message) : message_(message) {}

WqnCliException::~WqnCliException() = default;

std::string WqnCliException::getMessage() const
{
    return message_;
}
