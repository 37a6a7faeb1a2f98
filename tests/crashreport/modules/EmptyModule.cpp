// A library that carries nothing but its resources.
