// The exception that carries an option or argument error of a wqnat command from the option
// readers to the command's handler, which prints its message as an error line. The message is
// read through getMessage() only.
#ifndef WQNAT_WQNCLIEXCEPTION_H
#define WQNAT_WQNCLIEXCEPTION_H

#include <exception>
#include <string>

class WqnCliException : public std::exception {
public:
    explicit WqnCliException(const std::string &message);
    ~WqnCliException() override;

    std::string getMessage() const;

private:
    std::string message_;
};

#endif  // WQNAT_WQNCLIEXCEPTION_H
