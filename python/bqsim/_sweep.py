"""placeholder"""
def read(*a, **k):
    raise NotImplementedError
def sweep(*a, **k):
    raise NotImplementedError
