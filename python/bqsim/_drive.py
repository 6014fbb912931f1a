"""placeholder"""
def drive(*a, **k):
    raise NotImplementedError
