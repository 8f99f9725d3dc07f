# The two entry points README names; everything else lives in scripts/.
.PHONY: demo test
demo:
	./scripts/demo
test:
	./scripts/test
