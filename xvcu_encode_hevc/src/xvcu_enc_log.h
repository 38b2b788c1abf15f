// Log calls of the encoder's sources: the message is built only when the
// session logger admits its level.
#ifndef XVCU_ENC_LOG_H
#define XVCU_ENC_LOG_H

#include <sstream>

#include "xvcu_logger.h"

#define XVCU_ENC_LOG(logger, level, file, text)                        \
  do {                                                                  \
    if ((logger).get_severity() <= (level)) {                           \
      try {                                                             \
        std::ostringstream xvcu_enc_line_;                              \
        xvcu_enc_line_ << text;                                         \
        (logger).log<(level)>(xvcu_enc_line_.str(), file, __func__, __LINE__); \
      } catch (...) {                                                   \
      }                                                                 \
    }                                                                   \
  } while (0)

#endif
