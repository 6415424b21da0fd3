"""redovurava: the runtime engine of the task framework (see the quarvex package for the API)."""
