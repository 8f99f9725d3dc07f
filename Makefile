# The entry points README names; everything else lives in scripts/.
.PHONY: demo test packages
demo:
	./scripts/demo
test:
	./scripts/test
packages:
	./scripts/packages
