"""Stand-in for the host application's ``faultdefs`` module.

vorpix imports ``PromptBanError`` and ``ServiceError`` from a top-level
``faultdefs`` that belongs to the application using it.  This minimal copy is
installed only for vorpix's own tests and demonstration; it is not part of
the vorpix wheel, so it never shadows an application's own module.
"""


class PromptBanError(Exception):
    def __init__(self, *, error_msg, data):
        super().__init__(error_msg)
        self.error_msg = error_msg
        self.data = data


class ServiceError(Exception):
    def __init__(self, message, aspect_ratio=None):
        super().__init__(message)
        self.message = message
        self.aspect_ratio = aspect_ratio
